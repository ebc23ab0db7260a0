#include <kivo/vm/VirtualMachine.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using kivo::vm::VirtualMachine;

TEST(LinearAddressTest, BasesAreTheSectionStarts) {
  EXPECT_EQ(VirtualMachine::offsetBaseStack(), 0u);
  EXPECT_EQ(VirtualMachine::offsetBaseGlobal(), 2147483647u);
  EXPECT_EQ(VirtualMachine::offsetBaseGlobalPers(), 3221225470u);
}

TEST(LinearAddressTest, EveryAddressBelongsToExactlyOneSection) {
  struct Row {
    std::uint32_t address;
    bool stack, global, persistent;
  };
  const Row rows[] = {
      {0u, true, false, false},
      {2147483646u, true, false, false},
      {2147483647u, false, true, false},
      {2147483647u + 16u, false, true, false},
      {3221225469u, false, true, false},
      {3221225470u, false, false, true},
      {4294967295u, false, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.address);
    EXPECT_EQ(VirtualMachine::isBaseStack(r.address), r.stack);
    EXPECT_EQ(VirtualMachine::isBaseGlobal(r.address), r.global);
    EXPECT_EQ(VirtualMachine::isBaseGlobalPers(r.address), r.persistent);
  }
  // A coarse sweep over the whole 32-bit range, including both ends of
  // every step, finds no address in none or two sections.
  for (std::uint64_t a = 0; a <= 0xFFFFFFFFull; a += 0x00FFFFFFull) {
    for (std::uint64_t d : {0ull, 1ull}) {
      const auto x = static_cast<std::uint32_t>(a + d);
      const int n = VirtualMachine::isBaseStack(x) + VirtualMachine::isBaseGlobal(x) +
                    VirtualMachine::isBaseGlobalPers(x);
      ASSERT_EQ(n, 1) << x;
    }
  }
}

}  // namespace
