#include "MemoryMap.h"

#include <kivo/ga/server/test/ServedUnit.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using kivo::ga::protocol::kGlobalSection;
using kivo::ga::protocol::kPersistentSection;
using kivo::ga::protocol::Range;
using kivo::ga::server::MemoryMap;
using kivo::ga::server::test::ServedUnit;
using Bytes = std::vector<unsigned char>;

// Main: start (1 byte) at 0, t1 (16) at 8, where (240) at 24, under
// alignment 8: the client's layout.
TEST(MemoryMapTest, ProgramSectionsFollowTheClientsLayout) {
  ServedUnit served({"Main", "Main"});
  MemoryMap map(served);
  EXPECT_EQ(map.programSize(0), 264u);
  EXPECT_EQ(map.programSize(1), 264u);
  EXPECT_EQ(map.programSize(2), 0u);

  Bytes data(264);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i + 1);
  const Range whole{1, 0, 264};
  map.write({&whole, 1}, data.data());
  EXPECT_EQ(*served.bytesOf(1, "start"), 1);
  EXPECT_EQ(std::memcmp(served.bytesOf(1, "t1"), data.data() + 8, 16), 0);
  EXPECT_EQ(std::memcmp(served.bytesOf(1, "where"), data.data() + 24, 240), 0);
  EXPECT_NE(*served.bytesOf(0, "start"), 1) << "program 0 is another instance";

  // Padding reads as zero and took nothing.
  Bytes back(264, 0xEE);
  map.read({&whole, 1}, back.data());
  for (std::size_t i = 1; i < 8; ++i) EXPECT_EQ(back[i], 0) << i;
  for (std::size_t i = 1; i < 8; ++i) back[i] = data[i];
  EXPECT_EQ(back, data);
}

TEST(MemoryMapTest, RangesStraddlingVariablesAndBlocksOfSeveralSections) {
  ServedUnit served;
  MemoryMap map(served);
  served.unit().globalMem()[5] = 0x77;
  const Range ranges[] = {{0, 20, 8}, {kGlobalSection, 4, 2}, {0, 0, 0}, {kPersistentSection + 9, 35, 1}};
  const Bytes in = {1, 2, 3, 4, 5, 6, 7, 8, 0x10, 0x11, 0x99};
  map.write(ranges, in.data());
  // t1 ends at 24: bytes 20..23 are its last four, 24..27 where's first.
  EXPECT_EQ(std::memcmp(served.bytesOf(0, "t1") + 12, in.data(), 4), 0);
  EXPECT_EQ(std::memcmp(served.bytesOf(0, "where"), in.data() + 4, 4), 0);
  EXPECT_EQ(served.unit().globalMem()[4], 0x10);
  EXPECT_EQ(served.unit().globalMem()[5], 0x11);
  EXPECT_EQ(served.unit().globalMemPersist()[35], 0x99);
  Bytes out(in.size());
  map.read(ranges, out.data());
  EXPECT_EQ(out, in);
}

TEST(MemoryMapTest, FitsOnlyWhatItsSectionHolds) {
  ServedUnit served;
  MemoryMap map(served);
  struct Case {
    const char* name;
    Range range;
    bool fits;
  };
  const Case cases[] = {
      {"whole program", {0, 0, 264}, true},
      {"one past the program", {0, 0, 265}, false},
      {"empty at the program's end", {0, 264, 0}, true},
      {"program that does not exist", {1, 0, 1}, false},
      {"empty range of no program", {1, 0, 0}, false},
      {"whole global memory", {kGlobalSection, 0, 40}, true},
      {"past the global memory", {kGlobalSection, 39, 2}, false},
      {"offset wrapping 32 bits", {kGlobalSection, 0xFFFFFFFFu, 2}, false},
      {"persistent memory as the image carries it", {kPersistentSection, 0, 36}, true},
      {"persistent memory beyond the image", {kPersistentSection, 32, 8}, false},
      {"any larger section is persistent", {0xFFFFFFFFu, 0, 36}, true},
      {"between the bases is no program", {kGlobalSection + 1, 0, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map.fits(c.range), c.fits);
  }
}

}  // namespace
