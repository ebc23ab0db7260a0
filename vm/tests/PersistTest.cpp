#include <kivo/vm/VirtualMachine.h>

#include <kivo/vm/Unit.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kivo::vm;
using Bytes = std::vector<unsigned char>;

Bytes sequence(std::size_t n, unsigned char first) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(first + i);
  return bytes;
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(PersistTest, SaveWritesTheMemoryAsItIs) {
  struct Row {
    const char* name;
    Bytes memory;
    bool failed;
    std::string expected;
  };
  const Row rows[] = {
      {"memory", sequence(12, 1), false, "pre" + text(sequence(12, 1))},
      {"empty memory", {}, false, "pre"},
      {"failed stream", sequence(12, 1), true, "pre"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Unit unit("U", 4);
    unit.globalMemPersist() = row.memory;
    std::ostringstream out;
    out << "pre";
    if (row.failed) out.setstate(std::ios::failbit);
    VirtualMachine::saveGlobalPersist(unit, out);
    EXPECT_EQ(out.str(), row.expected);
    EXPECT_EQ(out.fail(), row.failed);
  }
}

TEST(PersistTest, LoadReadsExactlyTheMemorySize) {
  struct Row {
    const char* name;
    std::size_t memorySize;
    std::string stream;
    std::ios::iostate state;  // set before loading
    Bytes expected;
    bool failedAfter;
    std::string unread;
  };
  const Bytes old = sequence(12, 100);
  Bytes shortResult = sequence(10, 1);
  shortResult.insert(shortResult.end(), old.begin() + 10, old.end());
  const Row rows[] = {
      {"exact", 12, text(sequence(12, 1)), std::ios::goodbit, sequence(12, 1), false, ""},
      {"longer stream", 12, text(sequence(14, 1)), std::ios::goodbit, sequence(12, 1), false,
       text(sequence(2, 13))},
      {"short stream", 12, text(sequence(10, 1)), std::ios::goodbit, shortResult, true, ""},
      {"failed stream", 12, text(sequence(12, 1)), std::ios::failbit, old, true,
       text(sequence(12, 1))},
      {"at end of file", 12, "", std::ios::eofbit, old, true, ""},
      {"empty memory", 0, "abc", std::ios::goodbit, {}, false, "abc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Unit unit("U", 4);
    unit.globalMemPersist().assign(old.begin(), old.begin() + static_cast<long>(row.memorySize));
    std::istringstream in(row.stream);
    in.setstate(row.state);
    VirtualMachine::loadGlobalPersist(unit, in);
    EXPECT_EQ(unit.globalMemPersist(), row.expected);
    EXPECT_EQ(in.fail(), row.failedAfter);
    in.clear();
    std::string rest;
    std::getline(in, rest, '\0');
    EXPECT_EQ(rest, row.unread);
  }
}

TEST(PersistTest, SaveThenLoadRestoresEveryByte) {
  Unit unit("U", 4);
  unit.globalMemPersist() = sequence(256, 0);
  std::stringstream stream;
  VirtualMachine::saveGlobalPersist(unit, stream);
  unit.globalMemPersist().assign(256, 0xFF);
  VirtualMachine::loadGlobalPersist(unit, stream);
  EXPECT_EQ(unit.globalMemPersist(), sequence(256, 0));
}

}  // namespace
