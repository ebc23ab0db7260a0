#include <kivo/dap/Requests.h>

#include <kivo/vm/debugger/Protocol.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kivo::dap::Condition;
using kivo::dap::Frame;
using kivo::dap::framesOf;
using kivo::dap::logTemplate;
using kivo::dap::parseCondition;
using kivo::dap::RequestError;
using Op = kivo::vm::debugger::Operator;

TEST(ParseCondition, TakesOneComparisonInEveryOperatorSpelling) {
  struct Case {
    const char* text;
    const char* op1;
    Op op;
    const char* op2;
  };
  const Case cases[] = {
      {"Main.cnt >= 5", "Main.cnt", Op::GreaterOrEqual, "5"},
      {"Main.cnt<=-5", "Main.cnt", Op::LessOrEqual, "-5"},
      {" Main.cnt = 3 ", "Main.cnt", Op::Equal, "3"},
      {"Main.cnt == 3", "Main.cnt", Op::Equal, "3"},
      {"Main.cnt <> 3", "Main.cnt", Op::NotEqual, "3"},
      {"Main.cnt != 3", "Main.cnt", Op::NotEqual, "3"},
      {"Main.speed > 1.5e3", "Main.speed", Op::Greater, "1.5e3"},
      {"Main.a[2].x < Main.limit", "Main.a[2].x", Op::Less, "Main.limit"},
      {".gTotal > 0", ".gTotal", Op::Greater, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Condition parsed = parseCondition(c.text);
    EXPECT_EQ(parsed.op1, c.op1);
    EXPECT_EQ(parsed.op, static_cast<std::int32_t>(c.op));
    EXPECT_EQ(parsed.op2, c.op2);
  }
}

TEST(ParseCondition, RefusesWhatTheRuntimeCannotTest) {
  for (const char* text : {"", "Main.cnt", "Main.cnt >= 5 AND Main.x < 2", "Main.cnt + 1 > 5", "(Main.cnt > 5)",
                           "5 < Main.cnt", "Main.cnt > 'text'", "Main.cnt >", "NOT Main.flag", "Main.cnt >= 5.5.5",
                           "Main.cnt => 5"}) {
    SCOPED_TRACE(text);
    try {
      parseCondition(text);
      ADD_FAILURE() << "taken";
    } catch (const RequestError& e) {
      EXPECT_NE(std::string(e.what()).find("Main.cnt >= 5"), std::string::npos) << "the message shows what is taken";
    }
  }
}

TEST(LogTemplate, TurnsBracesIntoPlaceholders) {
  EXPECT_EQ(logTemplate("cnt is {Main.cnt}"), "cnt is $Main.cnt");
  EXPECT_EQ(logTemplate("{Main.a[1]} and { .gTotal } done"), "$Main.a[1] and $.gTotal done");
  EXPECT_EQ(logTemplate("no values"), "no values");
}

TEST(LogTemplate, RefusesWhatTheRuntimeWouldReadOtherwise) {
  // A placeholder ends at a blank only, and "$" starts one.
  for (const char* text : {"cnt={Main.cnt}, next", "costs $5", "open {Main.cnt", "close }", "{}", "{1 + 2} x",
                           "{Main.cnt}{Main.x}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(logTemplate(text), RequestError);
  }
}

TEST(FramesOf, PutsTheStopInnermostAndEachCallersCallLine) {
  const std::vector<Frame> frames = framesOf("Main;0\nCounter;58\nTwice;31\n", "Twice", 39);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].pou, "Twice");
  EXPECT_EQ(frames[0].line, 39);
  EXPECT_EQ(frames[1].pou, "Counter");
  EXPECT_EQ(frames[1].line, 31);
  EXPECT_EQ(frames[2].pou, "Main");
  EXPECT_EQ(frames[2].line, 58);
}

TEST(FramesOf, KeepsWhatTheStackTextDoesNotSay) {
  // Nothing on the stack: the stop alone; a malformed line number: unknown.
  const std::vector<Frame> empty = framesOf("", "Main", 12);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].line, 12);
  const std::vector<Frame> odd = framesOf("Main;x\nFb;\n", "Other", 3);
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(odd[0].line, 0) << "the stop is in another POU than the stack's top";
  EXPECT_EQ(odd[1].line, 0);
}

}  // namespace
