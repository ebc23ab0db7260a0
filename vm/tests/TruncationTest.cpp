// The loader against hostile streams: every truncation, and counts and
// lengths that announce far more data than the stream holds.
#include <kivo/vm/Loader.h>

#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include "ImageFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>

namespace {

// The largest single allocation while tracking is on.
std::atomic<bool> tracking{false};
std::atomic<std::size_t> largest{0};

void* allocate(std::size_t n) {
  if (tracking.load(std::memory_order_relaxed)) {
    std::size_t seen = largest.load(std::memory_order_relaxed);
    while (n > seen && !largest.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace kivo::vm;
using namespace kivo::vm::test;
using namespace kivo::imagegen;

// Hands out its data a few bytes at a time, like a socket, so that
// in_avail() never tells the reader how much is left.
class TrickleBuf : public std::streambuf {
public:
  explicit TrickleBuf(std::string data) : data_(std::move(data)) {}

protected:
  int_type underflow() override {
    if (pos_ >= data_.size()) return traits_type::eof();
    const std::size_t n = std::min<std::size_t>(7, data_.size() - pos_);
    char* begin = data_.data() + pos_;
    setg(begin, begin, begin + n);
    pos_ += n;
    return traits_type::to_int_type(*begin);
  }

private:
  std::string data_;
  std::size_t pos_ = 0;
};

void expectTruncated(std::istream& in, bool allInfo, std::size_t length) {
  try {
    UnitPtr(VirtualMachine::load(in, {}, allInfo, true));
    ADD_FAILURE() << "a prefix of " << length << " bytes loaded";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    if (text.rfind("unit image truncated: ", 0) != 0) {
      ADD_FAILURE() << "prefix " << length << ": " << text;
    }
  }
}

TEST(TruncationTest, EveryPrefixFailsCleanly) {
  const std::string image = writeImage(sampleUnit());
  ASSERT_TRUE(loadImage(image, true, true));
  for (const bool allInfo : {false, true}) {
    SCOPED_TRACE(allInfo ? "allInfo" : "no allInfo");
    for (std::size_t length = 0; length < image.size(); ++length) {
      std::istringstream in(image.substr(0, length));
      expectTruncated(in, allInfo, length);
      EXPECT_TRUE(in.fail());
    }
  }
}

TEST(TruncationTest, TrickledPrefixesFailCleanly) {
  const std::string image = writeImage(sampleUnit());
  for (std::size_t length = 0; length < image.size(); length += 5) {
    TrickleBuf buf(image.substr(0, length));
    std::istream in(&buf);
    expectTruncated(in, true, length);
  }
  TrickleBuf whole(image);
  std::istream in(&whole);
  EXPECT_TRUE(UnitPtr(VirtualMachine::load(in, {}, true, true)));
}

TEST(TruncationTest, ErrorsSayWhatWasBeingRead) {
  const std::string image = writeImage(sampleUnit());
  struct Row {
    std::size_t length;
    const char* text;
  };
  const Row rows[] = {
      {3, "unit image truncated: the stream ends in the header while reading the image version"},
      {8, "unit image truncated: the stream ends in the header while reading the unit name"},
  };
  for (const Row& row : rows) {
    std::istringstream in(image.substr(0, row.length));
    try {
      Loader(true).load(in, true);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), row.text);
    }
  }
}

// A unit of several read-ahead blocks, with texts of many lengths so that
// fields straddle block boundaries.
UnitSpec largeUnit() {
  UnitSpec u = sampleUnit();
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "global_" + std::string(static_cast<std::size_t>(i % 37), 'x') +
                             std::to_string(i);
    u.globals.push_back(structure(name, 8, globalAddress(40),
                                  {scalar("a", DataType::DINT, 4, 0),
                                   udt("b", "Point", 8, 4)},
                                  Access::Global));
  }
  u.globalMem.resize(48);  // room for the globals at 40
  u.pous[1].staticImage = Bytes(100000, 7);
  return u;
}

void expectLargeUnitAndTail(std::istream& in) {
  const UnitPtr unit(VirtualMachine::load(in, {"Main"}, true, true));
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->global().size(), 3006u);
  EXPECT_EQ(unit->globalVars().size(), 3004u);
  EXPECT_EQ(unit->global().count("global_" + std::string(36, 'x') + "2996"), 1u);
  EXPECT_EQ(unit->callables().size(), 5u);
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "TAIL");
}

TEST(TruncationTest, EveryStreamKindLoadsTheSameAndStopsAfterTheActions) {
  const std::string image = writeImage(largeUnit()) + "TAIL";
  {
    SCOPED_TRACE("string stream");
    std::istringstream in(image);
    expectLargeUnitAndTail(in);
  }
  {
    SCOPED_TRACE("trickled stream");
    TrickleBuf buf(image);
    std::istream in(&buf);
    expectLargeUnitAndTail(in);
  }
}

// Replaces the u32 at offset with value.
std::string patched(std::string image, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) image[offset + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  return image;
}

TEST(TruncationTest, HugeCountsAndLengthsAllocateNothingUpFront) {
  UnitSpec spec;
  spec.name = "U";
  spec.globalMem = Bytes(16, 1);
  DeclSpec s = structure("S", 4, 0, {scalar("m", DataType::DINT, 4, 0)});
  spec.types.push_back(s);
  PouSpec p;
  p.name = "P";
  p.staticImage = Bytes(4, 2);
  spec.pous.push_back(p);
  const std::string image = writeImage(spec);
  // Header: version, "U", 8 ignored, revision, alignment, 3 bytes and 2 empty
  // texts; then the type count and length.
  const std::size_t typeLength = 8 + 2 + 8 + 4 + 4 + 5 + 4;
  // Record S: name, 16 ignored, access, empty type name, size, offset, data
  // type, 8 ignored, 2 empty texts; then the member count.
  const std::size_t members = image.find(std::string("S\0", 2)) + 2 + 16 + 1 + 1 + 4 + 4 + 1 + 8 + 2;
  // Lengths precede their blocks.
  const std::size_t memLength = image.find(std::string(16, '\1')) - 4;
  const std::size_t staticImage = image.find(std::string(4, '\2')) - 4;
  const std::size_t persistentCount = memLength + 4 + 16;
  struct Row {
    const char* name;
    std::size_t offset;
    bool allInfo;
  };
  const Row rows[] = {{"type section length", typeLength, false},
                      {"member count", members, true},
                      {"memory length", memLength, true},
                      {"persistent declaration count", persistentCount, true},
                      {"static image length", staticImage, false}};
  // The reader alone: no memory budget stops the lengths before it does.
  constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool trickle : {false, true}) {
      const std::string bad = patched(image, row.offset, 0xFFFFFFF0u);
      largest = 0;
      tracking = true;
      try {
        if (trickle) {
          TrickleBuf buf(bad);
          std::istream in(&buf);
          UnitPtr(VirtualMachine::load(in, {}, row.allInfo, false, kUnlimited));
        } else {
          std::istringstream in(bad);
          UnitPtr(VirtualMachine::load(in, {}, row.allInfo, false, kUnlimited));
        }
        ADD_FAILURE() << "loaded";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("unit image truncated: ", 0), 0u) << e.what();
      }
      tracking = false;
      EXPECT_LT(largest.load(), std::size_t{1} << 20);
    }
  }
}

}  // namespace
