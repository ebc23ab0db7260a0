// The standard library, compiled and run: a table of ST applications per
// family of functions and function blocks with the values after some
// cycles, the runtime errors of its functions, the diagnostics of wrong
// calls, and the timers on the runtime's clock.
#include "StApplication.h"

#include <kivo/stc/Diagnostics.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using kivo::stc::test::StApplication;

struct Row {
  const char* name;
  const char* source;
  int cycles;
  std::vector<std::pair<const char*, const char*>> expected;  ///< path, literal
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"Numeric", R"(
PROGRAM Main
VAR i : INT := -5; s : SINT := -128; r : LREAL := 2.25; a : INT; b : SINT; q : LREAL; l : LREAL; e : LREAL;
    t : LREAL; sum : DINT; prod : DINT; m : INT; mv : INT; x : REAL; d : INT; END_VAR
  a := ABS(i); b := ABS(s); q := SQRT(r); l := LOG(LREAL#1000.0); e := EXPT(r, 2); t := ATAN2(LREAL#0.0, LREAL#1.0);
  sum := ADD(1, 2, 3, DINT#4); prod := MUL(2, 3, DINT#4); m := MOD(i, 3); mv := MOVE(i); x := LN(EXP(REAL#0.0));
  d := DIV(i, 2);
END_PROGRAM)",
       1,
       {{"Main.a", "5"}, {"Main.b", "-128"}, {"Main.q", "1.5"}, {"Main.l", "3.0"}, {"Main.e", "5.0625"},
        {"Main.t", "0.0"}, {"Main.sum", "10"}, {"Main.prod", "24"}, {"Main.m", "-2"}, {"Main.mv", "-5"},
        {"Main.x", "0.0"}, {"Main.d", "-2"}}},
      {"ShiftsAndRotationsInEveryWidth", R"(
PROGRAM Main
VAR b : BYTE := 16#81; w : WORD := 16#8001; d : DWORD := 1; l : LWORD := 16#8000000000000000; n : INT := 9;
    b1 : BYTE; b2 : BYTE; b3 : BYTE; b4 : BYTE; w1 : WORD; w2 : WORD; d1 : DWORD; d2 : DWORD; l1 : LWORD; l2 : LWORD;
    w3 : WORD; a : WORD; o : BYTE; x : BOOL; y : BOOL; END_VAR
  b1 := SHL(b, 1); b2 := SHR(b, 7); b3 := ROL(b, 1); b4 := ROR(b, n);
  w1 := ROL(w, 4); w2 := SHL(w, 16); w3 := SHR(w, -1); a := AND(w, 16#8000, 16#8FFF); o := OR(b, 16#10);
  x := XOR(TRUE, TRUE, TRUE); y := NOT(w) = 16#7FFE;
  d1 := SHL(d, 31); d2 := ROR(d, 1); l1 := ROL(l, 1); l2 := SHR(l, 64);
END_PROGRAM)",
       1,
       {{"Main.b1", "2"}, {"Main.b2", "1"}, {"Main.b3", "3"}, {"Main.b4", "192"}, {"Main.w1", "24"}, {"Main.w2", "0"},
        {"Main.w3", "32769"}, {"Main.a", "32768"}, {"Main.o", "145"}, {"Main.x", "TRUE"}, {"Main.y", "TRUE"}, {"Main.d1", "2147483648"}, {"Main.d2", "2147483648"}, {"Main.l1", "1"}, {"Main.l2", "0"}}},
      {"SelectionAndChainedComparison", R"(
PROGRAM Main
VAR k : INT := 2; lo : INT := 10; hi : INT := 5; v : INT := 7; g : BOOL := TRUE;
    s : INT; lim : INT; lim2 : INT; mx : DINT; mn : INT; mx3 : INT; t : TIME; str : STRING[10]; ms : STRING[10];
    gt1 : BOOL; gt2 : BOOL; eq1 : BOOL; le1 : BOOL; named : INT; sum : INT; smax : STRING; slim : STRING; END_VAR
  s := SEL(g, 1, 2); lim := LIMIT(0, v, 5); lim2 := LIMIT(lo, v, hi); mx := MAX(DINT#3, 9, 4); mn := MIN(v, lo, hi);
  mx3 := MUX(k, 10, 20, 30); t := LIMIT(T#1s, T#5s, T#2s); str := SEL(g, 'no', 'yes');
  ms := MUX(k - 2, 'first', 'second'); smax := MAX('pear', 'apple', 'plum'); slim := LIMIT('b', 'a', 'c'); named := MUX(K := k, IN0 := 1, IN1 := 2, IN2 := 3); sum := ADD(IN1 := 1, IN2 := 2, IN3 := 4);
  gt1 := GT(v, 5, 1); gt2 := GT(v, 5, 5); eq1 := EQ(v, 7, 7); le1 := LE(1, v, v, 8);
END_PROGRAM)",
       1,
       {{"Main.s", "2"}, {"Main.lim", "5"}, {"Main.lim2", "5"}, {"Main.mx", "9"}, {"Main.mn", "5"}, {"Main.mx3", "30"},
        {"Main.t", "T#2s"}, {"Main.str", "'yes'"}, {"Main.ms", "'first'"}, {"Main.named", "3"}, {"Main.smax", "'plum'"}, {"Main.slim", "'b'"}, {"Main.sum", "7"}, {"Main.gt1", "TRUE"}, {"Main.gt2", "FALSE"},
        {"Main.eq1", "TRUE"}, {"Main.le1", "TRUE"}}},
      {"Conversions", R"(
PROGRAM Main
VAR r : REAL := -2.5; lr : LREAL := 1.0E10; i : INT; tr : INT; tz : DINT; k : DINT; u : UINT;
    s : STRING; n : DINT; f : REAL; b : BOOL; ws : WSTRING; tm : TIME; ms : DINT; tr2 : TIME; bcd : WORD; dec : UINT;
    dec2 : USINT; sn : STRING := ' 42 '; sr : STRING := '1.5'; sb : STRING := 'true'; wn : WSTRING := "-7"; wi : INT;
    half : REAL; END_VAR
  i := REAL_TO_INT(r); tr := REAL_TRUNC_INT(r); tz := TRUNC(r); k := LREAL_TO_DINT(lr); u := DINT_TO_UINT(-1);
  s := REAL_TO_STRING(r); n := STRING_TO_DINT(sn); f := STRING_TO_REAL(sr); b := STRING_TO_BOOL(sb);
  ws := DINT_TO_WSTRING(n); wi := WSTRING_TO_INT(wn);
  tm := DINT_TO_TIME(1500); ms := TIME_TO_DINT(T#2s); tr2 := REAL_TO_TIME(r); half := TIME_TO_REAL(T#1ms500us);
  bcd := UINT_TO_BCD_WORD(1234); dec := WORD_BCD_TO_UINT(16#0987); dec2 := BCD_TO_USINT(BYTE#16#42);
END_PROGRAM)",
       1,
       {{"Main.i", "-3"}, {"Main.tr", "-2"}, {"Main.tz", "-2"}, {"Main.k", "1410065408"}, {"Main.u", "65535"},
        {"Main.s", "'-2.5'"}, {"Main.n", "42"}, {"Main.f", "1.5"}, {"Main.b", "TRUE"}, {"Main.ws", "\"42\""},
        {"Main.wi", "-7"}, {"Main.tm", "T#1s500ms"}, {"Main.ms", "2000"}, {"Main.tr2", "T#-2ms500us"},
        {"Main.half", "1.5"}, {"Main.bcd", "4660"}, {"Main.dec", "987"}, {"Main.dec2", "42"}}},
      {"TextsAtAndPastTheirLengths", R"(
PROGRAM Main
VAR s : STRING[10] := 'ABCDEFGHIJ'; w : WSTRING[10] := "hello"; n : INT; l : STRING; r : STRING; m : STRING;
    ins : STRING[12]; cut : STRING[4]; del : STRING; rep : STRING; f : INT; f0 : INT; big : STRING; wl : WSTRING;
    wn : INT; cat : STRING[10]; empty : STRING := 'x'; wr : WSTRING; END_VAR
  n := LEN(s); l := LEFT(s, 3); r := RIGHT(s, 2); m := MID(s, 3, 2); ins := INSERT(s, 'xy', 2); cut := INSERT(s, 'xy', 2);
  del := DELETE(s, 3, 2); rep := REPLACE(s, '12', 5, 1); f := FIND(s, 'DE'); f0 := FIND(s, 'Z'); big := LEFT(s, 100);
  wl := LEFT(w, 4); wn := LEN(w); cat := CONCAT(s, 'KLM'); empty := MID(s, 5, 11); wr := REPLACE(w, "J", 1, 1);
END_PROGRAM)",
       1,
       {{"Main.n", "10"}, {"Main.l", "'ABC'"}, {"Main.r", "'IJ'"}, {"Main.m", "'BCD'"}, {"Main.ins", "'ABxyCDEFGHIJ'"},
        {"Main.cut", "'ABxy'"}, {"Main.del", "'AEFGHIJ'"}, {"Main.rep", "'12FGHIJ'"}, {"Main.f", "4"}, {"Main.f0", "0"},
        {"Main.big", "'ABCDEFGHIJ'"}, {"Main.wl", "\"hell\""}, {"Main.wn", "5"}, {"Main.cat", "'ABCDEFGHIJ'"},
        {"Main.empty", "''"}, {"Main.wr", "\"Jello\""}}},
      {"DateAndTime", R"(
PROGRAM Main
VAR d : DATE := D#2024-02-28; tod : TOD := TOD#12:00:00; dt : DT := DT#2024-02-28-23:00:00;
    tod2 : TOD; dt2 : DT; days : TIME; dd : DATE; tt : TOD; cdt : DT; diff : TIME; m : TIME; q : TIME; s2 : TOD;
    t1 : TIME; ts : STRING; dts : STRING; wts : WSTRING; back : TIME; dback : DATE; later : BOOL; secs : LINT; dsecs : UDINT;
    before : LREAL; END_VAR
  tod2 := ADD_TOD_TIME(tod, T#1h30m); dt2 := ADD_DT_TIME(dt, T#2h); days := SUB_DATE_DATE(D#2024-03-01, d);
  dd := DT_TO_DATE(dt); tt := DT_TO_TOD(dt); cdt := CONCAT_DATE_TOD(d, TOD#12:00:00); diff := SUB_DT_DT(dt2, dt);
  m := MUL_TIME(T#1s, 3); q := DIV_TIME(T#1s, 4); s2 := SUB_TOD_TIME(tod, T#59s); t1 := tod2 - tod;
  ts := TIME_TO_STRING(t1); dts := DT_TO_STRING(dt2); wts := TOD_TO_WSTRING(tod); back := STRING_TO_TIME('T#1m5s');
  dback := STRING_TO_DATE(DATE_TO_STRING(d)); later := DT_NOW() > DT#2020-01-01-00:00:00;
  secs := DT_TO_LINT(DT#1970-01-02-00:00:01.5); dsecs := DATE_TO_UDINT(D#1970-01-03); before := DT_TO_LREAL(DT#1970-01-01-00:00:00.5);
END_PROGRAM)",
       1,
       {{"Main.tod2", "TOD#13:30:00"}, {"Main.dt2", "DT#2024-02-29-01:00:00"}, {"Main.days", "T#2d"},
        {"Main.dd", "D#2024-02-28"}, {"Main.tt", "TOD#23:00:00"}, {"Main.cdt", "DT#2024-02-28-12:00:00"},
        {"Main.diff", "T#2h"}, {"Main.m", "T#3s"}, {"Main.q", "T#250ms"}, {"Main.s2", "TOD#11:59:01"},
        {"Main.t1", "T#1h30m"}, {"Main.ts", "'T#1h30m'"}, {"Main.dts", "'DT#2024-02-29-01:00:00'"},
        {"Main.wts", "\"TOD#12:00:00\""}, {"Main.back", "T#1m5s"}, {"Main.dback", "D#2024-02-28"},
        {"Main.later", "TRUE"}, {"Main.secs", "86401"}, {"Main.dsecs", "172800"}, {"Main.before", "0.5"}}},
      {"NumbersToDatesAndTimesAndBack", R"(
PROGRAM Main
VAR first : DT; last : DT; before : DT; frac : DT; lastMs : DT; big : DT; word : DT; long : DT;
    d : DATE; dneg : DATE; dtext : STRING; dback : LINT; back : LINT; backFirst : LINT; backLast : ULINT;
    tod : TOD; tbyte : TOD; tr : TOD; tlong : TOD; tms : UDINT; tl : LREAL; tsint : SINT; tod0 : LINT;
    w : WSTRING; s : STRING[3]; wlong : WSTRING[4]; msBack : DT; END_VAR
  first := LINT_TO_DT(-62167219200); last := LINT_TO_DT(2005949145599); before := DINT_TO_DT(-1);
  frac := LREAL_TO_DT(1.5); lastMs := LREAL_TO_DT(2005949145599.999); big := UDINT_TO_DT(UDINT#4294967295);
  word := DWORD_TO_DT(16#65DFC900); long := DINT_TO_DATE_AND_TIME(86401);
  d := DINT_TO_DATE(1709251199); dneg := LINT_TO_DATE(-1); dtext := DATE_TO_STRING(d);
  dback := DATE_TO_LINT(LINT_TO_DATE(1709164800)); back := DT_TO_LINT(LINT_TO_DT(-86401));
  backFirst := DT_TO_LINT(first); backLast := DT_TO_ULINT(last);
  msBack := LREAL_TO_DT(DT_TO_LREAL(DT#2024-02-29-12:34:56.789));
  tod := UDINT_TO_TOD(45296789); tbyte := BYTE_TO_TOD(255); tr := REAL_TO_TOD(1.6); tlong := DINT_TO_TIME_OF_DAY(86399999);
  tms := TOD_TO_UDINT(tod); tl := TOD_TO_LREAL(TOD#23:59:59.999); tsint := TIME_OF_DAY_TO_SINT(TOD#00:00:00.300);
  tod0 := TOD_TO_LINT(UDINT_TO_TOD(TOD_TO_UDINT(TOD#00:00:00)));
  w := STRING_TO_WSTRING('A$E9$00'); s := WSTRING_TO_STRING("x$00FFyz"); wlong := STRING_TO_WSTRING('abcdef');
END_PROGRAM)",
       1,
       {{"Main.first", "DT#0000-01-01-00:00:00"}, {"Main.last", "DT#65535-12-31-23:59:59"},
        {"Main.before", "DT#1969-12-31-23:59:59"}, {"Main.frac", "DT#1970-01-01-00:00:01.5"},
        {"Main.lastMs", "DT#65535-12-31-23:59:59.999"}, {"Main.big", "DT#2106-02-07-06:28:15"},
        {"Main.word", "DT#2024-02-29-00:00:00"}, {"Main.long", "DT#1970-01-02-00:00:01"}, {"Main.d", "D#2024-02-29"},
        {"Main.dneg", "D#1969-12-31"}, {"Main.dtext", "'D#2024-02-29'"}, {"Main.dback", "1709164800"},
        {"Main.back", "-86401"}, {"Main.backFirst", "-62167219200"}, {"Main.backLast", "2005949145599"},
        {"Main.msBack", "DT#2024-02-29-12:34:56.789"},
        {"Main.tod", "TOD#12:34:56.789"}, {"Main.tbyte", "TOD#00:00:00.255"}, {"Main.tr", "TOD#00:00:00.002"},
        {"Main.tlong", "TOD#23:59:59.999"}, {"Main.tms", "45296789"}, {"Main.tl", "86399999.0"}, {"Main.tsint", "44"},
        {"Main.tod0", "0"}, {"Main.w", "\"A$00E9\""}, {"Main.s", "'x$FFy'"}, {"Main.wlong", "\"abcd\""}}},
      {"BistablesAndEdgeTriggers", R"(
PROGRAM Main
VAR n : INT; sr : SR; rs : RS; latch : SR; rt : R_TRIG; ft : F_TRIG; srBoth : BOOL; rsBoth : BOOL; latched : BOOL;
    rises : INT; falls : INT; clk : BOOL; END_VAR
  n := n + 1;
  sr(S1 := TRUE, R := TRUE); srBoth := sr.Q1;
  rs(S := TRUE, R1 := TRUE); rsBoth := rs.Q1;
  latch(S1 := n = 1, R := n = 5);
  IF n = 4 THEN latched := latch.Q1; END_IF;
  clk := n MOD 3 = 0;
  rt(CLK := clk);
  IF rt.Q THEN rises := rises + 1; END_IF;
  ft(CLK := clk);
  IF ft.Q THEN falls := falls + 1; END_IF;
END_PROGRAM)",
       10,
       {{"Main.srBoth", "TRUE"}, {"Main.rsBoth", "FALSE"}, {"Main.latched", "TRUE"}, {"Main.latch.Q1", "FALSE"},
        {"Main.rises", "3"}, {"Main.falls", "3"}}},
      {"CountersOverCycles", R"(
PROGRAM Main
VAR n : INT; pulse : BOOL; cu : CTU; cd : CTD; cud : CTUD; both : CTUD_DINT; floor : CTD_UDINT; q7 : BOOL; cv7 : INT;
    wide : CTU_ULINT; top : CTUD; END_VAR
  n := n + 1;
  pulse := n MOD 2 = 1;
  cu(CU := pulse, R := n = 8, PV := 3);
  IF n = 7 THEN q7 := cu.Q; cv7 := cu.CV; END_IF;
  cd(CD := pulse, LD := n = 1, PV := 3);
  floor(CD := pulse, PV := 0);
  cud(CU := pulse, CD := n MOD 4 = 2, PV := 2);
  both(CU := pulse, CD := pulse, PV := 1);
  wide(CU := pulse, PV := ULINT#5);
  top(CU := pulse, LD := n = 1, PV := 32767);
END_PROGRAM)",
       10,
       {{"Main.q7", "TRUE"}, {"Main.cv7", "4"}, {"Main.cu.CV", "1"}, {"Main.cu.Q", "FALSE"}, {"Main.cd.CV", "-1"},
        {"Main.cd.Q", "TRUE"}, {"Main.floor.CV", "0"}, {"Main.floor.Q", "TRUE"}, {"Main.cud.CV", "2"},
        {"Main.cud.QU", "TRUE"}, {"Main.cud.QD", "FALSE"}, {"Main.both.CV", "0"}, {"Main.both.QD", "TRUE"},
        {"Main.wide.CV", "5"}, {"Main.wide.Q", "TRUE"}, {"Main.top.CV", "32767"}}},
  };
  return table;
}

class StandardLibraryTest : public testing::TestWithParam<Row> {};

TEST_P(StandardLibraryTest, HoldsTheExpectedValues) {
  const Row& row = GetParam();
  StApplication app(row.source);
  app.run("Main", row.cycles);
  for (const auto& [path, literal] : row.expected) EXPECT_EQ(app.value(path), literal) << path;
}

INSTANTIATE_TEST_SUITE_P(Rows, StandardLibraryTest, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

struct ErrorRow {
  const char* name;
  const char* body;  ///< statements of Main, from line 3
  const char* text;
};

class StandardLibraryErrorTest : public testing::TestWithParam<ErrorRow> {};

TEST_P(StandardLibraryErrorTest, EndsTheCycleAndLeavesTheTargetAlone) {
  const ErrorRow& row = GetParam();
  StApplication app(std::string("PROGRAM Main\nVAR s : STRING := 'abcdef'; k : INT := 3; x : INT := 1; b : WORD := 16#1A;\n"
                                "    t : STRING := '12x'; END_VAR\n") +
                    row.body + "\nEND_PROGRAM\n");
  try {
    app.run("Main", 1);
    FAIL() << "no runtime error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), row.text);
  }
  EXPECT_EQ(app.value("Main.x"), "1");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StandardLibraryErrorTest,
    testing::Values(
        ErrorRow{"TextThatIsNoNumber", "  x := DINT_TO_INT(STRING_TO_DINT(t));",
                 "Runtime error R1035: '12x' is not a DINT in 'Main' line 4"},
        ErrorRow{"TextThatIsNoTime", "  x := TIME_TO_INT(STRING_TO_TIME(s));",
                 "Runtime error R1035: 'abcdef' is not a TIME in 'Main' line 4"},
        ErrorRow{"NumberOutOfTheTypesRange", "  x := SINT_TO_INT(STRING_TO_SINT('300'));",
                 "Runtime error R1035: '300' is not a SINT in 'Main' line 4"},
        ErrorRow{"EmptyTextIsNoNumber", "  x := STRING_TO_INT('');", "Runtime error R1035: '' is not an INT in 'Main' line 4"},
        ErrorRow{"MidPositionPastTheEnd", "  x := LEN(MID(s, 1, 8));",
                 "Runtime error R1036: MID position 8 outside 1..7 in 'Main' line 4"},
        ErrorRow{"NegativeLength", "  x := LEN(LEFT(s, -1));",
                 "Runtime error R1036: LEFT length -1 outside 0..65535 in 'Main' line 4"},
        ErrorRow{"MuxSelectorOutOfRange", "  x := MUX(k, 1, 2, 3);",
                 "Runtime error R1037: MUX selector 3 outside 0..2 in 'Main' line 4"},
        ErrorRow{"BcdWithANibbleBeyondNine", "  x := UINT_TO_INT(WORD_BCD_TO_UINT(b));",
                 "Runtime error R1038: 16#1A is not a BCD value in 'Main' line 4"},
        ErrorRow{"TodPastTheDay", "  x := TOD_TO_INT(DINT_TO_TOD(86400000));",
                 "Runtime error R1039: 86400000 is outside the TOD range 0..86399999 in 'Main' line 4"},
        ErrorRow{"TodBeforeMidnight", "  x := TOD_TO_INT(INT_TO_TOD(-1));",
                 "Runtime error R1039: -1 is outside the TOD range 0..86399999 in 'Main' line 4"},
        ErrorRow{"RealTodRoundedPastTheDay", "  x := TOD_TO_INT(LREAL_TO_TOD(86399999.5));",
                 "Runtime error R1039: 86399999.5 is outside the TOD range 0..86399999 in 'Main' line 4"},
        ErrorRow{"DtAfterTheLastYear", "  x := DT_TO_INT(LINT_TO_DT(2005949145600));",
                 "Runtime error R1039: 2005949145600 is outside the DT range -62167219200..2005949145599 in 'Main' line 4"},
        ErrorRow{"DateBeforeTheFirstYear", "  x := DATE_TO_INT(LINT_TO_DATE(-62167219201));",
                 "Runtime error R1039: -62167219201 is outside the DATE range -62167219200..2005949145599 in 'Main' line 4"},
        ErrorRow{"UnsignedDtBeyondTheRange", "  x := DT_TO_INT(LWORD_TO_DT(16#FFFFFFFFFFFFFFFF));",
                 "Runtime error R1039: 18446744073709551615 is outside the DT range -62167219200..2005949145599 in 'Main' line 4"},
        ErrorRow{"RealDtBeyondTheRange", "  x := DT_TO_INT(LREAL_TO_DT(-1.0E13));",
                 "Runtime error R1039: -10000000000000.0 is outside the DT range -62167219200..2005949145599 in 'Main' line 4"},
        ErrorRow{"CharacterWithoutAByte", "  x := LEN(WSTRING_TO_STRING(\"ab$20AC\"));",
                 "Runtime error R1039: character 16#20AC is outside the STRING range 16#0..16#FF in 'Main' line 4"},
        ErrorRow{"NumberWithoutABcdForm", "  b := INT_TO_BCD_BYTE(-5); x := 2;",
                 "Runtime error R1038: -5 has no BCD form of that width in 'Main' line 4"}),
    [](const testing::TestParamInfo<ErrorRow>& info) { return std::string(info.param.name); });

TEST(StandardLibraryDiagnosticsTest, WrongCallsAreReportedAtTheCall) {
  struct Case {
    const char* call;
    const char* headline;
  };
  const Case cases[] = {
      {"r := SQRT(i);", "t.st:3:8: error: no form of 'SQRT' accepts (INT)"},
      {"i := MAX(i);", "t.st:3:8: error: 'MAX' takes at least 2 inputs, not 1"},
      {"i := MUX(i, 1);", "t.st:3:8: error: 'MUX' takes at least 3 inputs, not 2"},
      {"i := LIMIT(1, i);", "t.st:3:8: error: 'LIMIT' takes 3 inputs, not 2"},
      {"w := SHL(r, 1);", "t.st:3:8: error: no form of 'SHL' accepts (REAL, integer literal)"},
      {"i := LEN(i);", "t.st:3:8: error: no form of 'LEN' accepts (INT)"},
      {"s := LEFT(s, r);", "t.st:3:8: error: no form of 'LEFT' accepts (STRING[80], REAL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const auto compiled = kivo::stc::test::compile(
        std::string("PROGRAM Main\nVAR i : INT; r : REAL; w : WORD; s : STRING; END_VAR\n  ") + c.call + "\nEND_PROGRAM\n");
    ASSERT_EQ(compiled.diagnostics->all().size(), 1u) << compiled.printed();
    EXPECT_EQ(kivo::stc::Diagnostics::headline(compiled.diagnostics->all()[0]), c.headline);
  }
}

// Every X_TO_Y between the elementary types either converts or is refused
// with its reason: the pairs IEC has no conversion for are listed here.
TEST(StandardLibraryDiagnosticsTest, EveryConversionBetweenElementaryTypesConvertsOrIsRefused) {
  const std::vector<std::string> names = {"BOOL", "SINT",  "INT",   "DINT", "LINT", "USINT", "UINT",
                                          "UDINT", "ULINT", "BYTE",  "WORD", "DWORD", "LWORD", "REAL",
                                          "LREAL", "TIME",  "DATE",  "TOD",  "DT",   "STRING", "WSTRING"};
  const auto isTime = [](const std::string& n) { return n == "TIME" || n == "DATE" || n == "TOD" || n == "DT"; };
  for (const std::string& from : names) {
    for (const std::string& to : names) {
      const std::string call = from + "_TO_" + to;
      SCOPED_TRACE(call);
      const bool refused = from == to || (from == "BOOL" && isTime(to)) || (to == "BOOL" && isTime(from)) ||
                           (isTime(from) && isTime(to) && !(from == "DT" && (to == "DATE" || to == "TOD")));
      const auto compiled = kivo::stc::test::compile("PROGRAM Main\nVAR a : " + from + "; b : " + to +
                                                     "; END_VAR\n  b := " + call + "(a);\nEND_PROGRAM\n");
      if (!refused) {
        EXPECT_FALSE(compiled.diagnostics->hasErrors()) << compiled.printed();
        continue;
      }
      ASSERT_EQ(compiled.diagnostics->all().size(), 1u) << compiled.printed();
      std::string expected = "t.st:3:8: error: there is no conversion '" + call + "' from " + from + " to " + to;
      if (from == to) expected += "; the value is already " + from;
      if (to == "DT" && (from == "DATE" || from == "TOD")) expected += "; CONCAT_DATE_TOD joins a DATE and a TOD";
      EXPECT_EQ(kivo::stc::Diagnostics::headline(compiled.diagnostics->all()[0]), expected);
    }
  }
  // The long names of TOD and DT are refused alike.
  const auto compiled = kivo::stc::test::compile(
      "PROGRAM Main\nVAR a : DATE; b : DT; END_VAR\n  b := date_to_date_and_time(a);\nEND_PROGRAM\n");
  ASSERT_EQ(compiled.diagnostics->all().size(), 1u) << compiled.printed();
  EXPECT_EQ(kivo::stc::Diagnostics::headline(compiled.diagnostics->all()[0]),
            "t.st:3:8: error: there is no conversion 'date_to_date_and_time' from DATE to DATE_AND_TIME; CONCAT_DATE_TOD "
            "joins a DATE and a TOD");
}

TEST(StandardLibraryTest, AnApplicationsOwnBlockOfALibraryNameReplacesTheLibrarys) {
  StApplication app(R"(
FUNCTION_BLOCK TON
VAR_INPUT IN : BOOL; END_VAR
VAR_OUTPUT Q : BOOL; calls : INT; END_VAR
  calls := calls + 1; Q := IN;
END_FUNCTION_BLOCK
PROGRAM Main
VAR t : TON; END_VAR
  t(IN := TRUE);
END_PROGRAM)");
  app.run("Main", 2);
  EXPECT_EQ(app.value("Main.t.calls"), "2");
}

TEST(StandardLibraryTest, OnlyTheBlocksAnApplicationUsesAreCompiled) {
  const auto compiled = kivo::stc::test::compile("PROGRAM Main\nVAR c : CTU; END_VAR\n  c(CU := TRUE);\nEND_PROGRAM\n");
  ASSERT_FALSE(compiled.diagnostics->hasErrors()) << compiled.printed();
  EXPECT_NE(compiled.model->findPou("CTU"), nullptr);
  EXPECT_EQ(compiled.model->findPou("TON"), nullptr);
  EXPECT_EQ(compiled.model->findPou("CTUD"), nullptr);
}

// The timers on a driven clock, cycle by cycle through their timing
// diagrams: each step sets the time, IN and PT, runs one cycle and checks Q
// and ET.
struct TimerStep {
  int ms;  ///< the clock when the cycle runs
  bool in;
  int pt;  ///< milliseconds
  bool q;
  int et;  ///< milliseconds
};

struct TimerRow {
  const char* name;
  const char* block;
  std::vector<TimerStep> steps;
};

class TimerTest : public testing::TestWithParam<TimerRow> {};

TEST_P(TimerTest, FollowsItsTimingDiagram) {
  const TimerRow& row = GetParam();
  StApplication app(std::string("PROGRAM Main\nVAR in : BOOL; pt : TIME; t : ") + row.block +
                    "; END_VAR\n  t(IN := in, PT := pt);\nEND_PROGRAM\n");
  app.driveClock(5000000);  // an arbitrary start: the timers measure differences
  const auto time = [](int ms) { return "T#" + std::to_string(ms) + "ms"; };
  for (const TimerStep& step : row.steps) {
    SCOPED_TRACE("at " + std::to_string(step.ms) + " ms");
    app.setClock(5000000 + std::int64_t{step.ms} * 1000);
    app.set("Main.in", step.in ? "TRUE" : "FALSE");
    app.set("Main.pt", time(step.pt));
    app.run("Main", 1);
    EXPECT_EQ(app.value("Main.t.Q"), step.q ? "TRUE" : "FALSE");
    EXPECT_EQ(app.value("Main.t.ET"), step.et == 0 ? std::string("T#0s") : time(step.et));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TimerTest,
    testing::Values(
        TimerRow{"OnDelay", "TON",
                 {{0, false, 100, false, 0},
                  {10, true, 100, false, 0},     // IN rises: timing starts
                  {60, true, 100, false, 50},
                  {109, true, 100, false, 99},
                  {110, true, 100, true, 100},   // Q at exactly PT
                  {500, true, 100, true, 100},   // ET holds at PT
                  {510, false, 100, false, 0},   // IN falls: both reset
                  {520, true, 100, false, 0},
                  {600, false, 100, false, 0},   // IN falls before PT: no Q
                  {610, true, 100, false, 0},
                  {650, true, 100, false, 40},
                  {700, true, 50, true, 50}}},   // PT shortened below ET: Q at once
        TimerRow{"OffDelay", "TOF",
                 {{0, false, 100, false, 0},     // no pulse while IN starts FALSE
                  {10, true, 100, true, 0},      // Q with IN
                  {20, false, 100, true, 0},     // IN falls: timing starts
                  {119, false, 100, true, 99},
                  {120, false, 100, false, 100}, // Q falls at exactly PT
                  {300, false, 100, false, 100}, // ET holds at PT
                  {310, true, 100, true, 0},     // IN rises: ET back to 0
                  {320, false, 100, true, 0},
                  {370, true, 100, true, 0},     // IN back within PT: Q stays
                  {380, false, 100, true, 0},
                  {430, false, 200, true, 50},   // PT lengthened while timing
                  {579, false, 200, true, 199},
                  {580, false, 200, false, 200}}},
        TimerRow{"Pulse", "TP",
                 {{0, false, 100, false, 0},
                  {10, true, 100, true, 0},      // IN rises: the pulse begins
                  {50, false, 100, true, 40},    // IN falls: the pulse goes on
                  {60, true, 100, true, 50},     // a new rise does not retrigger it
                  {109, true, 100, true, 99},
                  {110, true, 100, false, 100},  // the pulse ends at exactly PT
                  {200, true, 100, false, 100},  // ET holds PT while IN stays TRUE
                  {210, false, 100, false, 0},   // and goes back to 0 once IN is FALSE
                  {220, true, 100, true, 0},     // the next rise: a new pulse
                  {270, true, 200, true, 50},    // PT lengthened in the middle of the pulse
                  {419, true, 200, true, 199},
                  {420, true, 200, false, 200},
                  {430, false, 200, false, 0},
                  {440, true, 100, true, 0},
                  {470, true, 20, false, 20},    // PT shortened below ET: the pulse ends at once
                  {480, false, 20, false, 0}}}),
    [](const testing::TestParamInfo<TimerRow>& info) { return std::string(info.param.name); });

// Every timer of a cycle sees the time the cycle began, however long the
// cycle has run when it is called (on the platform's clock).
TEST(StandardLibraryTest, TheTimersOfACycleSeeTheSameTime) {
  StApplication app(R"(
PROGRAM Main
VAR slow1 : TON; slow2 : TON; spin : LINT; same : BOOL; END_VAR
  slow1(IN := TRUE, PT := T#10s);
  FOR spin := 1 TO 20000 DO END_FOR;
  slow2(IN := TRUE, PT := T#10s);
  same := slow1.ET = slow2.ET;
END_PROGRAM)");
  app.run("Main", 3);
  EXPECT_EQ(app.value("Main.same"), "TRUE");
  EXPECT_NE(app.value("Main.slow1.ET"), "T#0s");
}

}  // namespace
