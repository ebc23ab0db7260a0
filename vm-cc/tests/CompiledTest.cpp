#include <kivo/native/Compiled.h>

#include "TestContext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kivo::native::Call;
using kivo::native::Pou;
using kivo::native::Site;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr Site kSite{"Main", 13};

// The text of the runtime error that f throws, or "" when it returns.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return {};
}

TEST(CompiledTest, ArrayIndexGivesThePositionInsideTheBoundsAndR1031Outside) {
  struct Row {
    const char* name;
    std::function<std::size_t()> index;
    std::size_t position;  // when error is empty
    const char* error;
  };
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const std::vector<Row> rows = {
      {"lower bound", [] { return kivo::native::arrayIndex(0, 0, 7, kSite); }, 0, ""},
      {"upper bound", [] { return kivo::native::arrayIndex(7, 0, 7, kSite); }, 7, ""},
      {"negative bounds", [] { return kivo::native::arrayIndex(-3, -5, -1, kSite); }, 2, ""},
      {"unsigned index", [] { return kivo::native::arrayIndex(std::uint8_t{9}, 1, 10, kSite); }, 8, ""},
      {"widest dimension",
       [] { return kivo::native::arrayIndex(std::int64_t{kMax}, kMin, kMax, kSite); }, 0xFFFFFFFFu, ""},
      {"past the upper bound", [] { return kivo::native::arrayIndex(8, 0, 7, kSite); }, 0,
       "Runtime error R1031: Array index 8 outside 0..7 in 'Main' line 13"},
      {"below the lower bound", [] { return kivo::native::arrayIndex(-6, -5, -1, kSite); }, 0,
       "Runtime error R1031: Array index -6 outside -5..-1 in 'Main' line 13"},
      {"wider than any bound", [] { return kivo::native::arrayIndex(std::int64_t{1} << 40, 0, 7, kSite); },
       0, "Runtime error R1031: Array index 1099511627776 outside 0..7 in 'Main' line 13"},
      {"unsigned past every bound",
       [] { return kivo::native::arrayIndex(std::numeric_limits<std::uint64_t>::max(), -1, 1, kSite); }, 0,
       "Runtime error R1031: Array index 18446744073709551615 outside -1..1 in 'Main' line 13"},
      {"unsigned below a positive bound", [] { return kivo::native::arrayIndex(0u, 1, 4, kSite); }, 0,
       "Runtime error R1031: Array index 0 outside 1..4 in 'Main' line 13"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::size_t position = 0;
    EXPECT_EQ(errorOf([&] { position = row.index(); }), row.error);
    if (std::string(row.error).empty()) {
      EXPECT_EQ(position, row.position);
    }
  }
}

TEST(CompiledTest, IntegerDivisionTruncatesWrapsAndRefusesZero) {
  constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(kivo::native::divide(7, 2, kSite), 3);
  EXPECT_EQ(kivo::native::divide(-7, 2, kSite), -3);
  EXPECT_EQ(kivo::native::modulo(7, 3, kSite), 1);
  EXPECT_EQ(kivo::native::modulo(-7, 3, kSite), -1);  // the sign of the dividend
  EXPECT_EQ(kivo::native::modulo(7, -3, kSite), 1);
  EXPECT_EQ(kivo::native::divide(kMin32, -1, kSite), kMin32);
  EXPECT_EQ(kivo::native::divide(kMin64, std::int64_t{-1}, kSite), kMin64);
  EXPECT_EQ(kivo::native::modulo(kMin32, -1, kSite), 0);
  EXPECT_EQ(kivo::native::divide(std::int8_t{-128}, std::int8_t{-1}, kSite), std::int8_t{-128});
  EXPECT_EQ(kivo::native::divide(std::uint16_t{65535}, std::uint16_t{2}, kSite), 32767);
  EXPECT_EQ(kivo::native::modulo(std::uint64_t{10}, std::uint64_t{4}, kSite), 2u);

  EXPECT_EQ(errorOf([] { kivo::native::divide(1, 0, Site{"Ramp", 4}); }),
            "Runtime error R1032: Division by zero in 'Ramp' line 4");
  EXPECT_EQ(errorOf([] { kivo::native::modulo(std::uint8_t{1}, std::uint8_t{0}, Site{"Ramp", 5}); }),
            "Runtime error R1032: MOD by zero in 'Ramp' line 5");
}

TEST(CompiledTest, ArithmeticWrapsInTheWidthOfItsType) {
  EXPECT_EQ(kivo::native::add(std::int16_t{32767}, std::int16_t{1}), std::int16_t{-32768});
  EXPECT_EQ(kivo::native::sub(std::uint8_t{0}, std::uint8_t{1}), std::uint8_t{255});
  // 65535 * 65535 would overflow int, to which uint16_t promotes.
  EXPECT_EQ(kivo::native::mul(std::uint16_t{65535}, std::uint16_t{65535}), std::uint16_t{1});
  EXPECT_EQ(kivo::native::mul(std::int32_t{65536}, std::int32_t{65536}), 0);
  EXPECT_EQ(kivo::native::neg(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(kivo::native::add(std::numeric_limits<std::uint64_t>::max(), std::uint64_t{2}), 1u);
}

TEST(CompiledTest, SubrangePassesItsValuesAndRefusesOthersWithR1033) {
  EXPECT_EQ(kivo::native::subrange(0, 0, 10, kSite), 0);
  EXPECT_EQ(kivo::native::subrange(10, 0, 10, kSite), 10);
  EXPECT_EQ(kivo::native::subrange(std::int16_t{-5}, std::int16_t{-5}, std::int16_t{5}, kSite), -5);
  EXPECT_EQ(errorOf([] { kivo::native::subrange(11, 0, 10, Site{"Main", 7}); }),
            "Runtime error R1033: Value 11 outside the subrange 0..10 in 'Main' line 7");
  EXPECT_EQ(errorOf([] { kivo::native::subrange(std::int8_t{-6}, std::int8_t{-5}, std::int8_t{5}, kSite); }),
            "Runtime error R1033: Value -6 outside the subrange -5..5 in 'Main' line 13");
  constexpr std::uint64_t kBig = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(errorOf([] { kivo::native::subrange(kBig, kBig - 10, kBig - 1, kSite); }),
            "Runtime error R1033: Value 18446744073709551615 outside the subrange "
            "18446744073709551605..18446744073709551614 in 'Main' line 13");
}

// Records what a call reports to the runtime.
class RecordingContext : public kivo::vm::testing::TestContext {
public:
  using TestContext::TestContext;

  void enterFunction(std::string const& name, unsigned size) override {
    events.push_back("enterFunction " + name + " " + std::to_string(size));
  }
  void enterCall(std::string const& name, int number) override {
    events.push_back("enterCall " + name + " " + std::to_string(number));
  }
  void leaveCall() override { events.push_back("leaveCall"); }

  std::vector<std::string> events;
};

class CallTest : public ::testing::Test {
protected:
  CallTest() : context(stack.data(), stack.size()) {
    context.setStackPtr(stack.data() + kProgramFrame);
  }

  static constexpr std::size_t kProgramFrame = 16;
  static constexpr Pou kMain{"Main", kProgramFrame, 4};
  static constexpr Pou kTon{"TON", 8, 0};

  std::array<unsigned char, 40> stack{};
  RecordingContext context;
};

TEST_F(CallTest, PushesTheFrameAndReportsTheCallInADebugUnit) {
  {
    Call call(context, kTon, kMain, 14);
    EXPECT_EQ(call.frame(), stack.data() + kProgramFrame);
    EXPECT_EQ(context.frameBase(), call.frame());
    EXPECT_EQ(context.stackPtr(), call.frame() + kTon.frameSize);
    {
      Call nested(context, kTon, kTon, 3);
      EXPECT_EQ(nested.frame(), stack.data() + kProgramFrame + 8);
      EXPECT_EQ(context.frameBase(), nested.frame());
    }
    EXPECT_EQ(context.frameBase(), call.frame());
    EXPECT_EQ(context.stackPtr(), call.frame() + kTon.frameSize);
  }
  EXPECT_EQ(context.frameBase(), stack.data());
  EXPECT_EQ(context.stackPtr(), stack.data() + kProgramFrame);
  EXPECT_THAT(context.events, ElementsAre("enterCall TON 14", "enterFunction TON 0", "enterCall TON 3",
                                          "enterFunction TON 0", "enterFunction TON 0", "leaveCall",
                                          "enterFunction Main 4", "leaveCall"));
}

TEST_F(CallTest, WithoutDebugOnlyACalleeWithAStaticSectionIsEntered) {
  constexpr Pou kCounter{"Counter", 8, 12};
  { Call call(context, kTon, kMain, 14, false); }
  EXPECT_THAT(context.events, IsEmpty());
  { Call call(context, kCounter, kMain, 15, false); }
  EXPECT_THAT(context.events, ElementsAre("enterFunction Counter 12", "enterFunction Main 4"));
  EXPECT_EQ(context.stackPtr(), stack.data() + kProgramFrame);
}

TEST_F(CallTest, AFrameThatDoesNotFitIsR1034AndChangesNothing) {
  constexpr Pou kFits{"Fits", 24, 0};  // exactly the room left
  constexpr Pou kLarge{"Large", 25, 0};
  { Call call(context, kFits, kMain, 20); }
  context.events.clear();
  EXPECT_EQ(errorOf([&] { Call call(context, kLarge, kMain, 21); }),
            "Runtime error R1034: Stack overflow calling 'Large' in 'Main' line 21");
  EXPECT_EQ(context.frameBase(), stack.data());
  EXPECT_EQ(context.stackPtr(), stack.data() + kProgramFrame);
  EXPECT_THAT(context.events, IsEmpty());
}

TEST_F(CallTest, AnErrorInTheCalleeReleasesTheFrameAndKeepsTheCallReported) {
  EXPECT_EQ(errorOf([&] {
              Call call(context, kTon, kMain, 14);
              kivo::native::divide(1, 0, Site{"TON", 2});
            }),
            "Runtime error R1032: Division by zero in 'TON' line 2");
  EXPECT_EQ(context.frameBase(), stack.data());
  EXPECT_EQ(context.stackPtr(), stack.data() + kProgramFrame);
  EXPECT_THAT(context.events, ElementsAre("enterCall TON 14", "enterFunction TON 0"));
}

TEST_F(CallTest, AnExplicitReturnIsReportedOnceAndAnExceptionWithoutOneKeepsTheCall) {
  static const std::string tonText = "TON";
  static const std::string mainText = "Main";
  const Pou ton{"TON", 8, 0, &tonText};
  const Pou main{"Main", kProgramFrame, 4, &mainText};
  {
    Call call(context, ton, main, 14, true, kivo::native::returnsExplicitly);
    EXPECT_EQ(context.frameBase(), call.frame());
    call.returned();
    call.returned();
    EXPECT_EQ(context.frameBase(), call.frame());  // the frame lasts for the scope
  }
  EXPECT_THAT(context.events,
              ElementsAre("enterCall TON 14", "enterFunction TON 0", "enterFunction Main 4", "leaveCall"));
  EXPECT_EQ(context.frameBase(), stack.data());
  context.events.clear();
  { Call call(context, ton, main, 15, true, kivo::native::returnsExplicitly); }  // left as an exception leaves it
  EXPECT_THAT(context.events, ElementsAre("enterCall TON 15", "enterFunction TON 0"));
  EXPECT_EQ(context.stackPtr(), stack.data() + kProgramFrame);
}

}  // namespace
