// Generated code, compiled and run: each row is an ST application, the
// values its variables hold after some cycles, read by path through the
// symbol manager as the tools print them.
#include "StApplication.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using kivo::stc::test::StApplication;
using testing::HasSubstr;

struct Row {
  const char* name;
  const char* source;
  int cycles;
  std::vector<std::pair<const char*, const char*>> expected;  ///< path, literal
  bool debug = true;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"IntegerArithmeticWrapsInItsType", R"(
PROGRAM Main
VAR i : INT := 32767; u : USINT := 255; d : DINT := 2147483647; w : UINT; q : DINT; m : DINT; n : SINT := -128; END_VAR
  i := i + 1; u := u + 1; d := d * 2; w := w - 1;
  q := -7 / 2; m := -7 MOD 2; n := -n;
END_PROGRAM)",
       1,
       {{"Main.i", "-32768"}, {"Main.u", "0"}, {"Main.d", "-2"}, {"Main.w", "65535"}, {"Main.q", "-3"},
        {"Main.m", "-1"}, {"Main.n", "-128"}}},
      {"RealsAndConversionsRoundHalvesAwayFromZero", R"(
PROGRAM Main
VAR r : REAL := 2.5; a : INT; b : INT; l : LREAL; c : DINT; p : LREAL; x : UINT; END_VAR
  a := REAL_TO_INT(r); b := REAL_TO_INT(-r); l := r * 4 + 1.5E3; c := INT_TO_DINT(a) * 1000;
  p := 2.0 ** 10; x := DINT_TO_UINT(-1);
END_PROGRAM)",
       1,
       {{"Main.a", "3"}, {"Main.b", "-3"}, {"Main.l", "1510.0"}, {"Main.c", "3000"}, {"Main.p", "1024.0"},
        {"Main.x", "65535"}}},
      {"TypedLiteralsAndBitStrings", R"(
PROGRAM Main
VAR w : WORD; b : BYTE := 2#1010_1010; x : DWORD; i : INT; t : BOOL; END_VAR
  w := 16#FF00 OR 16#00F0; b := NOT b; x := DWORD#16#F0F0 XOR 16#FFFF; i := INT#5 + 8#17;
  t := (w AND 16#0F00) = 16#0F00 & TRUE;
END_PROGRAM)",
       1,
       {{"Main.w", "65520"}, {"Main.b", "85"}, {"Main.x", "3855"}, {"Main.i", "20"}, {"Main.t", "TRUE"}}},
      {"IfElsifElseAndPrecedence", R"(
PROGRAM Main
VAR n : INT; a : INT; b : INT; c : INT; e : BOOL; END_VAR
  n := n + 1;
  IF n = 1 THEN a := 1; ELSIF n = 2 THEN a := 2; ELSE a := 3; END_IF;
  b := 2 + 3 * 4 - -2 * 2;
  e := NOT FALSE AND FALSE OR TRUE XOR FALSE;
  IF n > 2 THEN c := c + 10; END_IF;
END_PROGRAM)",
       3,
       {{"Main.a", "3"}, {"Main.b", "18"}, {"Main.e", "TRUE"}, {"Main.c", "10"}}},
      {"CaseWithListsRangesEnumsAndElse", R"(
TYPE Color : (Red, Green := 5, Blue); END_TYPE
PROGRAM Main
VAR n : INT; hits : ARRAY[0..4] OF INT; col : Color := Blue; which : INT; other : INT; END_VAR
  CASE n OF
    0, 2: hits[0] := hits[0] + 1;
    3..5: hits[1] := hits[1] + 1;
    1: ;
  ELSE
    hits[2] := hits[2] + 1;
  END_CASE;
  n := n + 1;
  CASE col OF Red: which := 1; Green: which := 2; Blue: which := 3; END_CASE;
  CASE other OF 7: other := 0; END_CASE;
END_PROGRAM)",
       8,
       {{"Main.hits[0]", "2"}, {"Main.hits[1]", "3"}, {"Main.hits[2]", "2"}, {"Main.which", "3"}, {"Main.col", "6"}}},
      {"ForWithStepExitAndContinue", R"(
PROGRAM Main
VAR i : INT; sum : INT; down : INT; k : USINT; count : INT; last : INT; END_VAR
  sum := 0;
  FOR i := 1 TO 10 DO
    IF i MOD 2 = 0 THEN CONTINUE; END_IF;
    IF i > 7 THEN EXIT; END_IF;
    sum := sum + i;
  END_FOR;
  last := i;
  FOR i := 10 TO 1 BY -3 DO down := down * 10 + i; END_FOR;
  FOR k := 250 TO 255 DO count := count + 1; END_FOR;
END_PROGRAM)",
       1,
       {{"Main.sum", "16"}, {"Main.last", "9"}, {"Main.down", "10741"}, {"Main.count", "6"}}},
      {"ForOverGlobalsWhoseBodyUsesTheGlobalsToo", R"(
VAR_GLOBAL gi : INT; gk : USINT; gsum : INT; END_VAR
PROGRAM Main
VAR down : INT; count : INT; last : INT; END_VAR
  gsum := 0;
  FOR gi := 1 TO 10 DO
    IF gi MOD 2 = 0 THEN CONTINUE; END_IF;
    IF gi > 7 THEN EXIT; END_IF;
    gsum := gsum + gi;
  END_FOR;
  last := gi;
  FOR gi := 10 TO 1 BY -3 DO down := down * 10 + gi; END_FOR;
  FOR gk := 250 TO 255 DO count := count + 1; gsum := gsum + 1; END_FOR;
END_PROGRAM)",
       1,
       {{".gsum", "22"}, {"Main.last", "9"}, {"Main.down", "10741"}, {"Main.count", "6"}, {".gi", "-2"}}},
      {"WhileAndRepeat", R"(
PROGRAM Main
VAR n : DINT := 1; steps : INT; r : INT; END_VAR
  WHILE n < 1000 DO n := n * 3; steps := steps + 1; END_WHILE;
  REPEAT r := r + 1; UNTIL r >= 5 END_REPEAT;
END_PROGRAM)",
       1,
       {{"Main.n", "2187"}, {"Main.steps", "7"}, {"Main.r", "5"}}},
      {"FunctionsWithResultInOutAndOutputs", R"(
FUNCTION Scale : DINT
VAR_INPUT x : DINT; factor : DINT := 10; END_VAR
VAR_OUTPUT twice : DINT; END_VAR
VAR_IN_OUT acc : DINT; END_VAR
  twice := x * 2;
  acc := acc + x;
  IF x < 0 THEN Scale := 0; RETURN; END_IF;
  Scale := x * factor;
END_FUNCTION
FUNCTION Add3 : INT
VAR_INPUT a, b, c : INT; END_VAR
  Add3 := a + b + c;
END_FUNCTION
PROGRAM Main
VAR s : DINT; t : DINT; neg : DINT; acc : DINT; p : INT; END_VAR
  s := Scale(x := 4, twice => t, acc := acc);
  neg := Scale(x := -1, factor := 3, acc := acc);
  p := Add3(1, 2, 3) + Add3(a := 10, b := 20, c := 30);
END_PROGRAM)",
       2,
       {{"Main.s", "40"}, {"Main.t", "8"}, {"Main.neg", "0"}, {"Main.acc", "6"}, {"Main.p", "66"}}},
      {"FunctionBlocksKeepTheirInstanceMemory", R"(
FUNCTION_BLOCK Counter
VAR_INPUT step : INT := 1; reset : BOOL; END_VAR
VAR_OUTPUT value : INT; wrapped : BOOL; END_VAR
VAR calls : INT; END_VAR
  calls := calls + 1;
  IF reset THEN value := 0; RETURN; END_IF;
  value := value + step;
  wrapped := value > 5;
END_FUNCTION_BLOCK
PROGRAM Main
VAR a : Counter; b : Counter; many : ARRAY[1..3] OF Counter; seen : INT; flag : BOOL; n : INT; END_VAR
  n := n + 1;
  a();
  b(step := 2, value => seen, wrapped => flag);
  many[2](step := 3);
  many[1](reset := n = 4);
END_PROGRAM)",
       4,
       {{"Main.a.value", "4"}, {"Main.b.value", "8"}, {"Main.seen", "8"}, {"Main.flag", "TRUE"},
        {"Main.many[2].value", "12"}, {"Main.many[1].value", "0"}, {"Main.many[3].value", "0"}}},
      {"StructuresArraysAndTheirInitialValues", R"(
TYPE Point : STRUCT x : INT := 1; y : INT := 2; END_STRUCT; END_TYPE
TYPE Shape : STRUCT name : STRING[8] := 'box'; corners : ARRAY[0..3] OF Point; closed : BOOL := TRUE; END_STRUCT; END_TYPE
PROGRAM Main
VAR
  s : Shape;
  list : ARRAY[1..5] OF DINT := [10, 20, 2(7)];
  grid : ARRAY[-1..1, 2..3] OF INT;
  p : Point := (y := 9);
  pts : ARRAY[1..2] OF Point := [(x := 5), (y := 6)];
  sum : DINT; i : INT; j : INT;
END_VAR
  s.corners[2].x := s.corners[1].y + p.y;
  FOR i := -1 TO 1 DO FOR j := 2 TO 3 DO grid[i, j] := i * 10 + j; END_FOR; END_FOR;
  sum := list[1] + list[2] + list[3] + list[4] + list[5];
  pts[2].x := pts[1].x + pts[2].y;
END_PROGRAM)",
       1,
       {{"Main.s.corners[2].x", "11"}, {"Main.s.corners[3].y", "2"}, {"Main.s.closed", "TRUE"}, {"Main.s.name", "'box'"},
        {"Main.list[4]", "7"}, {"Main.sum", "44"}, {"Main.grid[-1,3]", "-7"}, {"Main.grid[1,2]", "12"},
        {"Main.p.x", "1"}, {"Main.p.y", "9"}, {"Main.pts[2].x", "11"}}},
      {"StringsKeepTheirDeclaredLengths", R"(
PROGRAM Main
VAR short : STRING[5]; long : STRING := 'abc'; eq : BOOL; lt : BOOL; esc : STRING; n : STRING; w : WSTRING := "wide"; END_VAR
  short := 'abcdefgh';
  long := CONCAT(long, 'def', short);
  eq := short = 'abcde';
  lt := 'abc' < 'abd';
  esc := 'it$'s $$5';
  n := INT_TO_STRING(-42);
END_PROGRAM)",
       1,
       {{"Main.short", "'abcde'"}, {"Main.long", "'abcdefabcde'"}, {"Main.eq", "TRUE"}, {"Main.lt", "TRUE"},
        {"Main.esc", "'it$'s $$5'"}, {"Main.n", "'-42'"}, {"Main.w", "\"wide\""}}},
      {"TimeAndDateArithmetic", R"(
PROGRAM Main
VAR
  t : TIME := T#1h2m3s4ms; u : TIME; neg : TIME := TIME#-5s; half : TIME;
  tod : TOD := TOD#23:59:59.999; next : TOD;
  d : DATE := D#2024-02-29; gap : TIME;
  dt : DT := DT#2024-02-28-23:00:00; later : DT;
  ge : BOOL;
END_VAR
  u := t + T#56s996ms;
  half := u / 2;
  next := tod + T#1ms;
  gap := d - D#2024-02-01;
  later := dt + T#2h;
  ge := later > dt;
END_PROGRAM)",
       1,
       {{"Main.u", "T#1h3m"}, {"Main.half", "T#31m30s"}, {"Main.neg", "T#-5s"}, {"Main.next", "TOD#00:00:00"},
        {"Main.gap", "T#28d"}, {"Main.later", "DT#2024-02-29-01:00:00"}, {"Main.ge", "TRUE"},
        {"Main.d", "D#2024-02-29"}}},
      {"GlobalsExternalsAndConstants", R"(
VAR_GLOBAL gCount : DINT := 100; gTable : ARRAY[0..2] OF INT := [1, 2, 3]; END_VAR
VAR_GLOBAL CONSTANT gLimit : DINT := 3; END_VAR
VAR_GLOBAL RETAIN gStarts : UDINT; END_VAR
FUNCTION Bump : DINT
VAR_INPUT delta : DINT; END_VAR
VAR_EXTERNAL gCount : DINT; END_VAR
  gCount := gCount + delta;
  Bump := gCount;
END_FUNCTION
PROGRAM Main
VAR_EXTERNAL gCount : DINT; gTable : ARRAY[0..2] OF INT; gStarts : UDINT; END_VAR
VAR_EXTERNAL CONSTANT gLimit : DINT; END_VAR
VAR seen : DINT; END_VAR
  gCount := gCount + gLimit;
  gTable[1] := gTable[1] * 10;
  seen := Bump(1) + gTable[2];
  gStarts := gStarts + 1;
  gTable[Bump(0) MOD 3] := DINT_TO_INT(Bump(1));
END_PROGRAM)",
       2,
       {{".gCount", "110"}, {".gTable[1]", "200"}, {"Main.seen", "112"}, {".gStarts", "2"}, {".gTable[0]", "105"}, {".gTable[2]", "110"}}},
      {"GlobalFunctionBlockInstances", R"(
FUNCTION_BLOCK Tally
VAR_INPUT add : DINT; END_VAR
VAR_OUTPUT total : DINT; END_VAR
VAR_EXTERNAL gCalls : DINT; END_VAR
  total := total + add;
  gCalls := gCalls + 1;
END_FUNCTION_BLOCK
ACTION Tally.Clear
  total := 0;
END_ACTION
VAR_GLOBAL gTally : Tally; gCalls : DINT; gBank : ARRAY[1..2] OF Tally; END_VAR
PROGRAM Main
VAR_EXTERNAL gTally : Tally; gBank : ARRAY[1..2] OF Tally; END_VAR
VAR seen : DINT; n : INT; END_VAR
  n := n + 1;
  gTally(add := 5, total => seen);
  gBank[2](add := n);
  IF n = 2 THEN gBank[2].Clear(); END_IF;
END_PROGRAM)",
       3,
       {{".gTally.total", "15"}, {"Main.seen", "15"}, {".gCalls", "6"}, {".gBank[2].total", "3"}}},
      {"ActionsOfProgramsAndFunctionBlocks", R"(
FUNCTION_BLOCK Motor
VAR_OUTPUT speed : INT; END_VAR
  speed := speed + 1;
END_FUNCTION_BLOCK
ACTION Motor.Stop
  speed := 0;
END_ACTION
PROGRAM Main
VAR m : Motor; resets : INT; n : INT; END_VAR
  n := n + 1;
  m();
  IF n = 3 THEN m.Stop(); Reset(); END_IF;
  ACTION Reset
    resets := resets + 1;
  END_ACTION
END_PROGRAM)",
       4,
       {{"Main.m.speed", "1"}, {"Main.resets", "1"}}},
      {"SubrangesAliasesAndTemporaries", R"(
TYPE Percent : INT (0..100); END_TYPE
TYPE Level : INT := 7; END_TYPE
PROGRAM Main
VAR p : Percent := 50; lv : Level; total : INT; END_VAR
VAR_TEMP t : INT := 5; END_VAR
  p := p + 10;
  t := t + 1;
  total := total + t;
END_PROGRAM)",
       3,
       {{"Main.p", "80"}, {"Main.lv", "7"}, {"Main.total", "18"}}},
      {"NamesAreCaseInsensitiveAndMayBeCppKeywords", R"(
TYPE Pair : STRUCT class : INT; Delete : INT; END_STRUCT; END_TYPE
FUNCTION_BLOCK counter
VAR_OUTPUT Value : INT; END_VAR
  VALUE := value + 1;
END_FUNCTION_BLOCK
PROGRAM Main
VAR p : PAIR; new : Counter; this : INT; self : INT; END_VAR
  P.CLASS := p.class + 1; p.delete := P.Class * 10;
  NEW(); THIS := new.VALUE; Self := this + 1;
END_PROGRAM)",
       2,
       {{"Main.p.class", "2"}, {"Main.p.Delete", "20"}, {"Main.new.Value", "2"}, {"Main.this", "2"}, {"Main.self", "3"}}},
      {"NestedInstancesInOutsAndTextFunctions", R"(
FUNCTION Greet : STRING[20]
VAR_INPUT who : STRING[10]; END_VAR
  Greet := CONCAT('hi ', who);
END_FUNCTION
FUNCTION_BLOCK Inner
VAR_IN_OUT shared : DINT; END_VAR
VAR_OUTPUT seen : DINT; END_VAR
  shared := shared + 1;
  seen := shared;
END_FUNCTION_BLOCK
FUNCTION_BLOCK Outer
VAR_IN_OUT shared : DINT; END_VAR
VAR a : Inner; b : Inner; END_VAR
  a(shared := shared);
  b(shared := shared);
END_FUNCTION_BLOCK
PROGRAM Main
VAR o : Outer; total : DINT; names : ARRAY[1..2] OF STRING[10] := ['ann', 'bob']; msg : STRING[20]; END_VAR
  o(shared := total);
  msg := Greet(names[2]);
END_PROGRAM)",
       3,
       {{"Main.total", "6"}, {"Main.o.a.seen", "5"}, {"Main.o.b.seen", "6"}, {"Main.msg", "'hi bob'"}}},
      {"NoDebugUnitsComputeTheSame", R"(
FUNCTION_BLOCK Acc
VAR_INPUT x : DINT; END_VAR
VAR_OUTPUT sum : DINT; END_VAR
  sum := sum + x;
END_FUNCTION_BLOCK
PROGRAM Main
VAR a : Acc; i : DINT; END_VAR
  FOR i := 1 TO 10 DO a(x := i); END_FOR;
END_PROGRAM)",
       2,
       {{"Main.a.sum", "110"}},
       false},
  };
  return table;
}

class GeneratedCodeTest : public testing::TestWithParam<Row> {};

TEST_P(GeneratedCodeTest, HoldsTheExpectedValues) {
  const Row& row = GetParam();
  StApplication app(row.source, row.debug);
  app.run("Main", row.cycles);
  for (const auto& [path, literal] : row.expected) EXPECT_EQ(app.value(path), literal) << path;
}

INSTANTIATE_TEST_SUITE_P(Rows, GeneratedCodeTest, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(GeneratedCodeTest, SeveralFilesMakeOneApplication) {
  StApplication app({{"types.st", "TYPE Pair : STRUCT a : INT; b : INT; END_STRUCT; END_TYPE\n"
                                  "VAR_GLOBAL gPairs : DINT; END_VAR\n"},
                     {"main.st", "PROGRAM Main\nVAR p : Pair; END_VAR\nVAR_EXTERNAL gPairs : DINT; END_VAR\n"
                                 "  p.a := p.a + 1; p.b := Twice(p.a); gPairs := gPairs + 1;\nEND_PROGRAM\n"},
                     {"lib.st", "FUNCTION Twice : INT\nVAR_INPUT v : INT; END_VAR\n  Twice := v * 2;\nEND_FUNCTION\n"}},
                    true);
  app.run("Main", 3);
  EXPECT_EQ(app.value("Main.p.b"), "6");
  EXPECT_EQ(app.value(".gPairs"), "3");
}

struct ErrorRow {
  const char* name;
  const char* source;
  const char* text;  ///< the runtime error's text
  const char* untouched;  ///< a variable the failing statement must leave alone
  const char* value;
};

class RuntimeErrorTest : public testing::TestWithParam<ErrorRow> {};

TEST_P(RuntimeErrorTest, EndsTheCycleNamingThePouAndLine) {
  const ErrorRow& row = GetParam();
  StApplication app(row.source);
  try {
    app.run("Main", 1);
    FAIL() << "no runtime error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), row.text);
  }
  EXPECT_EQ(app.value(row.untouched), row.value);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RuntimeErrorTest,
    testing::Values(
        ErrorRow{"DivisionByZero", "PROGRAM Main\nVAR a : INT := 7; z : INT; r : INT := 1; END_VAR\n  r := a / z;\nEND_PROGRAM\n",
                 "Runtime error R1032: Division by zero in 'Main' line 3", "Main.r", "1"},
        ErrorRow{"ModByZero", "PROGRAM Main\nVAR a : INT := 7; z : INT; r : INT := 1; END_VAR\n\n  r := a MOD z;\nEND_PROGRAM\n",
                 "Runtime error R1032: MOD by zero in 'Main' line 4", "Main.r", "1"},
        ErrorRow{"IndexOutOfBounds",
                 "PROGRAM Main\nVAR a : ARRAY[0..7] OF INT; i : INT := 8; guard : INT := 5; END_VAR\n  a[i] := 1;\nEND_PROGRAM\n",
                 "Runtime error R1031: Array index 8 outside 0..7 in 'Main' line 3", "Main.guard", "5"},
        ErrorRow{"SubrangeOutOfRange",
                 "PROGRAM Main\nVAR p : INT (0..10) := 4; v : INT := 12; END_VAR\n  p := v;\nEND_PROGRAM\n",
                 "Runtime error R1033: Value 12 outside the subrange 0..10 in 'Main' line 3", "Main.p", "4"},
        ErrorRow{"InsideAFunctionBlock",
                 "FUNCTION_BLOCK Fb\nVAR_INPUT d : DINT; END_VAR\nVAR_OUTPUT q : DINT; END_VAR\n  q := 100 / d;\nEND_FUNCTION_BLOCK\n"
                 "PROGRAM Main\nVAR f : Fb; END_VAR\n  f(d := 0);\nEND_PROGRAM\n",
                 "Runtime error R1032: Division by zero in 'Fb' line 4", "Main.f.q", "0"}),
    [](const testing::TestParamInfo<ErrorRow>& info) { return std::string(info.param.name); });

// Optimized without line reports, a program's body may keep its variables
// in registers across loops; what it shares with its actions, in-outs,
// outputs and function blocks, and what a runtime error leaves behind, must
// still be what the debug build computes.
TEST(GeneratedCodeTest, OptimizedProgramsWithoutLineReportsComputeTheSame) {
  const char* source = R"(
FUNCTION_BLOCK Bump
VAR_IN_OUT v : DINT; END_VAR
VAR_OUTPUT calls : DINT; END_VAR
  v := v + 10; calls := calls + 1;
END_FUNCTION_BLOCK
FUNCTION Split : DINT
VAR_INPUT x : DINT; END_VAR
VAR_OUTPUT half : DINT; END_VAR
  half := x / 2; Split := x - half;
END_FUNCTION
PROGRAM Main
VAR i : DINT; s : DINT; h : DINT; r : DINT; b : Bump; resets : DINT; stop : DINT := 1000; END_VAR
  FOR i := 1 TO 20 DO
    s := s + i;
    b(v := s);
    IF i MOD 5 = 0 THEN Halve(); END_IF;
    r := r + Split(x := s, half => h) + h + 100 / (stop - i);
  END_FOR;
  stop := 15;
END_PROGRAM
ACTION Main.Halve
  s := s / 2; resets := resets + 1;
END_ACTION
)";
  const std::vector<const char*> paths = {"Main.i", "Main.s", "Main.h", "Main.r", "Main.b.calls", "Main.resets"};
  std::vector<std::string> expected;
  std::string expectedError;
  for (const bool debug : {true, false}) {
    SCOPED_TRACE(debug ? "with line reports" : "optimized, without line reports");
    StApplication app({{"t.st", source}}, debug, !debug);
    // The first cycle runs through; in the second the division by zero in
    // its 15th round ends it where it stands.
    app.run("Main", 1);
    std::string error;
    try {
      app.run("Main", 1);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    std::vector<std::string> values;
    for (const char* path : paths) values.push_back(app.value(path));
    if (debug) {
      expected = values;
      expectedError = error;
      EXPECT_EQ(values[0], "15");
      EXPECT_THAT(error, HasSubstr("Division by zero"));
    } else {
      EXPECT_EQ(values, expected);
      EXPECT_EQ(error, expectedError);
    }
  }
}

TEST(GeneratedCodeTest, TheManifestListsTasksLocationsAndTheSourceMap) {
  kivo::stc::test::TempFolder folder;
  const auto artifacts = kivo::stc::test::buildApplication(
      {{"plant.st", R"(PROGRAM Fast
VAR x AT %IX0.1 : BOOL; n : INT; END_VAR
  n := n + 1;
  x := NOT x;
END_PROGRAM
TYPE Percent : INT (0..100); END_TYPE
PROGRAM Slow
VAR y AT %QW3 : WORD; p AT %QW4 : Percent; r AT %QW5 : UINT (1..9) := 1; END_VAR
  y := y OR 1;
END_PROGRAM
CONFIGURATION Plant
  VAR_GLOBAL gMarker AT %MD10 : DINT; END_VAR
  RESOURCE Cpu ON PLC
    TASK FastTask (INTERVAL := T#10ms, PRIORITY := 1);
    TASK SlowTask (INTERVAL := T#1s500ms, PRIORITY := 5, WATCHDOG := T#250ms);
    PROGRAM fast WITH FastTask : Fast;
    PROGRAM slow WITH SlowTask : Slow;
  END_RESOURCE
END_CONFIGURATION
)"}},
      folder.path(), "plant", true);
  const auto m = nlohmann::json::parse(artifacts.manifest);
  ASSERT_EQ(m["tasks"].size(), 2u);
  EXPECT_EQ(m["tasks"][0]["name"], "FastTask");
  EXPECT_EQ(m["tasks"][0]["intervalMicros"], 10000);
  EXPECT_EQ(m["tasks"][0]["priority"], 1);
  EXPECT_EQ(m["tasks"][0]["programs"], nlohmann::json::parse(R"([{"instance": "fast", "program": "Fast"}])"));
  EXPECT_EQ(m["tasks"][1]["interval"], "T#1s500ms");
  EXPECT_FALSE(m["tasks"][0].contains("watchdogMicros"));
  EXPECT_EQ(m["tasks"][1]["watchdogMicros"], 250000);
  EXPECT_EQ(m["tasks"][1]["watchdog"], "T#250ms");
  EXPECT_EQ(m["locatedVariables"], nlohmann::json::parse(R"([
      {"path": ".gMarker", "location": "%MD10", "type": "DINT"},
      {"path": "Fast.x", "location": "%IX0.1", "type": "BOOL"},
      {"path": "Slow.y", "location": "%QW3", "type": "WORD"},
      {"path": "Slow.p", "location": "%QW4", "type": "INT"},
      {"path": "Slow.r", "location": "%QW5", "type": "UINT"}])"));
  EXPECT_EQ(m["sourceMap"][0], nlohmann::json::parse(R"({"file": "plant.st", "pou": "Fast", "line": 1,
      "statementLines": [3, 4]})"));
}

}  // namespace
