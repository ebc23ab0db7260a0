#include <kivo/vm/Context.h>

#include "TestContext.h"
#include "VirtualSlot.h"

#include <Pt/System/Mutex.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>

namespace {

using kivo::vm::Context;
using kivo::vm::testing::TestContext;

// Distinct memories for every range the address check knows.
struct Memories {
  std::array<unsigned char, 64> stack{};
  std::array<unsigned char, 16> output{};
  std::array<unsigned char, 32> global{};
  std::array<unsigned char, 8> persist{};
  std::array<unsigned char, 12> statics{};
  std::array<unsigned char, 12> otherStatics{};
  Pt::System::Mutex mutex;
};

class ContextTest : public ::testing::Test {
protected:
  ContextTest() : context(m.stack.data(), m.stack.size()) {}

  void attachAll() {
    context.setGlobal(m.global.data(), m.global.size(), m.persist.data(), m.persist.size(), &m.mutex);
    context.initPrgOutput(m.output.data(), m.output.size());
    context.updateStaticData(m.statics.data(), static_cast<unsigned>(m.statics.size()));
  }

  bool accepts(void const* address) const {
    try {
      context.verifyAddress(address, 0, 0);
      return true;
    } catch (std::runtime_error const&) {
      return false;
    }
  }

  Memories m;
  TestContext context;
};

TEST_F(ContextTest, StartsWithOnlyTheStack) {
  EXPECT_EQ(context.currentFunction(), "");
  EXPECT_EQ(context.line(), 0u);
  EXPECT_EQ(context.prgOut(), nullptr);
  EXPECT_EQ(context.prgOutSize(), 0u);
  EXPECT_EQ(context.stackBase(), m.stack.data());
  EXPECT_EQ(context.stackPtr(), m.stack.data());
  EXPECT_EQ(context.frameBase(), m.stack.data());
  EXPECT_EQ(context.stackSize(), m.stack.size());
  EXPECT_EQ(context.global(), nullptr);
  EXPECT_EQ(context.globalSize(), 0u);
  EXPECT_EQ(context.globalPersist(), nullptr);
  EXPECT_EQ(context.globalPersistSize(), 0u);
  EXPECT_EQ(context.staticSection(), nullptr);
  EXPECT_EQ(context.staticSectionSize(), 0u);
  EXPECT_EQ(context.lock(), nullptr);
}

TEST_F(ContextTest, SettersReachTheirFields) {
  attachAll();
  context.setCurrentFunction("Main");
  context.setLine(0x1'0000'0001u);
  context.setStackPtr(m.stack.data() + 8);
  context.setFrameBase(m.stack.data() + 4);
  context.setStackBase(m.stack.data() + 2);
  Context const& view = context;
  EXPECT_EQ(view.currentFunction(), "Main");
  EXPECT_EQ(view.line(), 0x1'0000'0001u);
  EXPECT_EQ(view.stackPtr(), m.stack.data() + 8);
  EXPECT_EQ(view.frameBase(), m.stack.data() + 4);
  EXPECT_EQ(view.stackBase(), m.stack.data() + 2);
  EXPECT_EQ(view.stackSize(), m.stack.size());
  EXPECT_EQ(view.global(), m.global.data());
  EXPECT_EQ(view.globalSize(), m.global.size());
  EXPECT_EQ(view.globalPersist(), m.persist.data());
  EXPECT_EQ(view.globalPersistSize(), m.persist.size());
  EXPECT_EQ(view.staticSection(), m.statics.data());
  EXPECT_EQ(view.staticSectionSize(), m.statics.size());
  EXPECT_EQ(view.prgOut(), m.output.data());
  EXPECT_EQ(view.prgOutSize(), m.output.size());
  EXPECT_EQ(context.lock(), &m.mutex);
}

TEST_F(ContextTest, VerifyAddressAcceptsExactlyTheHalfOpenRanges) {
  attachAll();
  struct Range {
    char const* name;
    unsigned char const* base;
    std::size_t size;
  };
  const Range ranges[] = {
      {"stack", m.stack.data(), m.stack.size()},
      {"output", m.output.data(), m.output.size()},
      {"global", m.global.data(), m.global.size()},
      {"persistent global", m.persist.data(), m.persist.size()},
      {"static section", m.statics.data(), m.statics.size()},
  };
  for (auto const& r : ranges) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(accepts(r.base));
    EXPECT_TRUE(accepts(r.base + r.size - 1));
  }
  // The arrays lie in one object, so the byte past each range is either
  // another range or padding; check the ends against a context that has
  // only one range at a time.
  for (auto const& r : ranges) {
    SCOPED_TRACE(r.name);
    TestContext alone(const_cast<unsigned char*>(r.base), r.size);
    bool threw = false;
    try {
      alone.verifyAddress(r.base + r.size, 0, 0);
    } catch (std::runtime_error const&) {
      threw = true;
    }
    EXPECT_TRUE(threw) << "end of range accepted";
    threw = false;
    try {
      alone.verifyAddress(r.base - 1, 0, 0);
    } catch (std::runtime_error const&) {
      threw = true;
    }
    EXPECT_TRUE(threw) << "byte before range accepted";
  }
}

TEST_F(ContextTest, VerifyAddressRefusesEmptyAndReplacedRanges) {
  context.setGlobal(m.global.data(), m.global.size(), nullptr, 0, &m.mutex);
  EXPECT_FALSE(accepts(nullptr));
  EXPECT_FALSE(accepts(m.persist.data()));
  EXPECT_FALSE(accepts(m.output.data()));

  context.updateStaticData(m.statics.data(), static_cast<unsigned>(m.statics.size()));
  EXPECT_TRUE(accepts(m.statics.data() + 3));
  context.updateStaticData(m.otherStatics.data(), static_cast<unsigned>(m.otherStatics.size()));
  EXPECT_FALSE(accepts(m.statics.data() + 3));
  EXPECT_TRUE(accepts(m.otherStatics.data() + 3));

  // A size without memory behind it never makes addresses near zero valid.
  context.initPrgOutput(nullptr, 4096);
  EXPECT_FALSE(accepts(nullptr));
  EXPECT_FALSE(accepts(reinterpret_cast<void const*>(std::uintptr_t{16})));
}

TEST_F(ContextTest, AccessViolationTextNamesFunctionLineAndCode) {
  struct Row {
    char const* function;
    unsigned line;
    int code;
    char const* text;
  } const rows[] = {
      {"", 0, 0, " Function ''  line = 0 internal code 0: error R1030: Memory access violation"},
      {"Main", 42, 7, " Function 'Main'  line = 42 internal code 7: error R1030: Memory access violation"},
      {"FB_X.act", 4294967295u, -2147483647 - 1,
       " Function 'FB_X.act'  line = 4294967295 internal code -2147483648: error R1030: Memory access violation"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.text);
    context.setCurrentFunction(row.function);
    try {
      context.verifyAddress(m.global.data(), row.line, row.code);
      ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), row.text);
    }
    EXPECT_EQ(context.currentFunction(), row.function);
    EXPECT_EQ(context.stackPtr(), m.stack.data());
  }
}

TEST_F(ContextTest, CopiesShareMemoriesAndLock) {
  attachAll();
  context.setCurrentFunction("Main");
  context.setLine(9);
  context.setStackPtr(m.stack.data() + 16);
  TestContext copy(context);
  TestContext assigned;
  assigned = context;
  for (TestContext* c : {&copy, &assigned}) {
    EXPECT_EQ(c->currentFunction(), "Main");
    EXPECT_EQ(c->line(), 9u);
    EXPECT_EQ(c->stackBase(), m.stack.data());
    EXPECT_EQ(c->stackPtr(), m.stack.data() + 16);
    EXPECT_EQ(c->frameBase(), m.stack.data());
    EXPECT_EQ(c->stackSize(), m.stack.size());
    EXPECT_EQ(c->global(), m.global.data());
    EXPECT_EQ(c->globalPersist(), m.persist.data());
    EXPECT_EQ(c->staticSection(), m.statics.data());
    EXPECT_EQ(c->prgOut(), m.output.data());
    EXPECT_EQ(c->lock(), &m.mutex);
  }
  // The copy checks against the same memories.
  EXPECT_NO_THROW(copy.verifyAddress(m.persist.data() + 7, 0, 0));
}

TEST_F(ContextTest, GlobalLockIsTheSuppliedMutex) {
  auto lockedElsewhere = [this] {
    return std::async(std::launch::async, [this] {
             if (!m.mutex.tryLock()) return true;
             m.mutex.unlock();
             return false;
           })
        .get();
  };
  // Without a mutex the lock members do nothing.
  context.lockGlobal();
  context.unlockGlobal();
  EXPECT_FALSE(lockedElsewhere());

  attachAll();
  context.lockGlobal();
  EXPECT_TRUE(lockedElsewhere());
  context.unlockGlobal();
  EXPECT_FALSE(lockedElsewhere());

  TestContext copy(context);
  copy.lockGlobal();
  EXPECT_TRUE(lockedElsewhere());
  context.unlockGlobal();
  EXPECT_FALSE(lockedElsewhere());
}

TEST(ContextLayoutTest, VirtualSlotsKeepTheirOrder) {
  using kivo::vm::testing::vtableIndex;
  if (!kivo::vm::testing::kReadableMemberPointers) GTEST_SKIP() << "member pointer layout unknown here";
  EXPECT_EQ(vtableIndex(&Context::message), 2u);
  EXPECT_EQ(vtableIndex(&Context::enterFunction), 3u);
  EXPECT_EQ(vtableIndex(&Context::updateLine), 4u);
  EXPECT_EQ(vtableIndex(&Context::enterCall), 5u);
  EXPECT_EQ(vtableIndex(&Context::leaveCall), 6u);
  EXPECT_EQ(vtableIndex(&Context::getStaticSection), 7u);
  EXPECT_EQ(vtableIndex(&Context::resolveSymbol), 8u);
  EXPECT_EQ(vtableIndex(&Context::firstSymbol), 9u);
  EXPECT_EQ(vtableIndex(&Context::findSymbol), 10u);
  EXPECT_EQ(vtableIndex(&Context::writeSymbol), 11u);
  EXPECT_EQ(vtableIndex(&Context::readSymbol), 12u);
  EXPECT_FALSE(vtableIndex(&Context::lockGlobal).has_value());
}

}  // namespace
