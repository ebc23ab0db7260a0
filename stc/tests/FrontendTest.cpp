#include <kivo/stc/Frontend.h>

#include "Compile.h"
#include "sema/Builtins.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace kivo::stc;
using test::compile;

const Pou& pou(const Model& m, std::string_view name) {
  const Pou* p = m.findPou(name);
  if (!p) throw std::runtime_error("no POU " + std::string(name));
  return *p;
}

const VarDecl& var(const Model& m, std::string_view owner, std::string_view name) {
  const VarDecl* v = owner.empty() ? m.findGlobal(name) : pou(m, owner).findVar(name);
  if (!v) throw std::runtime_error("no variable " + std::string(name));
  return *v;
}

// The value expression of the index-th statement, an assignment.
const Expr& assigned(const Model& m, std::string_view owner, std::size_t index) {
  const auto* a = pou(m, owner).body.at(index)->as<AssignStmt>();
  if (!a) throw std::runtime_error("statement is not an assignment");
  return *a->value;
}

std::int64_t intOf(const Value& v) { return v.asInt(); }

struct ValidCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  std::function<void(const Model&)> check;
};

const std::vector<ValidCase>& validCases() {
  static const std::vector<ValidCase> cases = {
      {"elementary types and typed literals",
       {{"a.st", R"(
PROGRAM Main
VAR
  i : INT := INT#-5;  h : BYTE := 16#FF;  b : USINT := 2#1010_1010;  o : UINT := 8#17;
  r : REAL := 1.5E3;  lr : LREAL := 2.5;  ok : BOOL := TRUE;  lw : LWORD := 16#FFFF_FFFF_FFFF_FFFF;
  t : TIME := T#1h2m3s4ms;  n : TIME := TIME#-5s;  f : TIME := T#1.5s;
  d : DATE := D#2024-02-29;  tod1 : TOD := TOD#23:59:59.999;  dt1 : DT := DT#2024-01-01-12:00:00;
  s : STRING[10] := 'it$'s$N$41';  w : WSTRING := "w$00E9";  s2 : STRING(5);  ws : WSTRING[7];
END_VAR
END_PROGRAM)"}},
       [](const Model& m) {
         EXPECT_EQ(intOf(var(m, "Main", "i").initial), -5);
         EXPECT_EQ(var(m, "Main", "i").type->kind, TypeKind::Int);
         EXPECT_EQ(intOf(var(m, "Main", "h").initial), 255);
         EXPECT_EQ(intOf(var(m, "Main", "b").initial), 170);
         EXPECT_EQ(intOf(var(m, "Main", "o").initial), 15);
         EXPECT_DOUBLE_EQ(var(m, "Main", "r").initial.real, 1500.0);
         EXPECT_EQ(var(m, "Main", "ok").initial.integer, 1);
         EXPECT_EQ(static_cast<std::uint64_t>(var(m, "Main", "lw").initial.integer), ~std::uint64_t{0});
         EXPECT_EQ(intOf(var(m, "Main", "t").initial), ((1 * 60 + 2) * 60 + 3) * 1000000LL + 4000);
         EXPECT_EQ(intOf(var(m, "Main", "n").initial), -5000000);
         EXPECT_EQ(intOf(var(m, "Main", "f").initial), 1500000);
         EXPECT_EQ(intOf(var(m, "Main", "d").initial), 19782);  // days from 1970-01-01 to 2024-02-29
         EXPECT_EQ(intOf(var(m, "Main", "tod1").initial), 86399999000LL);
         EXPECT_EQ(intOf(var(m, "Main", "dt1").initial), (19723LL * 86400 + 12 * 3600) * 1000000);
         EXPECT_EQ(var(m, "Main", "s").initial.text, "it's\nA");
         EXPECT_EQ(var(m, "Main", "s").type->length, 10);
         EXPECT_EQ(var(m, "Main", "w").initial.wtext, u"w\u00e9");
         EXPECT_EQ(var(m, "Main", "s2").type->length, 5);
         EXPECT_EQ(var(m, "Main", "ws").type->kind, TypeKind::WString);
         EXPECT_EQ(var(m, "Main", "ws").type->length, 7);
         EXPECT_EQ(var(m, "Main", "s").type->displayName(), "STRING[10]");
       }},
      {"declared types: enumerations, subranges, structures, arrays, aliases",
       {{"a.st", R"(
TYPE
  Color : (Red, Green := 5, Blue) := Blue;
  Mode : INT (Off := 1, On := 2);
  Level : INT(0..100) := 50;
  Point : STRUCT x : INT := 1; y : REAL; tags : ARRAY[0..2] OF BYTE := [1, 2]; END_STRUCT;
  Grid : ARRAY[1..3, -1..1] OF Point;
  Name : STRING(20);
  Count : DINT := 7;
END_TYPE
PROGRAM Main
VAR c : Color; m : Mode; l : Level; g : Grid; nm : Name; k : Count; e : (Idle, Busy); END_VAR
END_PROGRAM)"}},
       [](const Model& m) {
         const Type* color = m.findType("color")->type;
         ASSERT_EQ(color->kind, TypeKind::Enum);
         ASSERT_EQ(color->enumerators.size(), 3u);
         EXPECT_EQ(color->enumerators[0].value, 0);
         EXPECT_EQ(color->enumerators[1].value, 5);
         EXPECT_EQ(color->enumerators[2].value, 6);
         EXPECT_EQ(intOf(var(m, "Main", "c").initial), 6);
         EXPECT_EQ(var(m, "Main", "m").type->base->kind, TypeKind::Int);
         EXPECT_EQ(intOf(var(m, "Main", "m").initial), 1);
         const Type* level = var(m, "Main", "l").type;
         EXPECT_EQ(level->kind, TypeKind::Subrange);
         EXPECT_EQ(level->lower, 0);
         EXPECT_EQ(level->upper, 100);
         EXPECT_EQ(intOf(var(m, "Main", "l").initial), 50);
         const Type* grid = var(m, "Main", "g").type;
         ASSERT_EQ(grid->kind, TypeKind::Array);
         ASSERT_EQ(grid->dimensions.size(), 2u);
         EXPECT_EQ(grid->dimensions[1].lower, -1);
         EXPECT_EQ(grid->elementCount(), 9u);
         const Type* point = grid->element;
         EXPECT_EQ(point->name, "Point");
         ASSERT_EQ(point->members.size(), 3u);
         EXPECT_EQ(intOf(point->members[0].initial), 1);
         EXPECT_EQ(point->members[1].type->kind, TypeKind::Real);
         EXPECT_EQ(point->members[2].initial.elements.size(), 2u);
         EXPECT_EQ(var(m, "Main", "nm").type->length, 20);
         EXPECT_EQ(intOf(var(m, "Main", "k").initial), 7);
         EXPECT_EQ(var(m, "Main", "e").type->enumerators[1].name, "Busy");
       }},
      {"initial values of arrays with repetition, structures and instances",
       {{"a.st", R"(
TYPE Point : STRUCT x : INT; y : REAL; END_STRUCT; END_TYPE
FUNCTION_BLOCK Delay
VAR_INPUT PT : TIME; END_VAR
VAR_OUTPUT Q : BOOL; END_VAR
END_FUNCTION_BLOCK
PROGRAM Main
VAR
  a : ARRAY[0..9] OF INT := [1, 2, 3(0), 2(7)];
  p : Point := (y := 2.5);
  ps : ARRAY[1..2] OF Point := [(x := 1), (x := 2, y := 1.0)];
  timers : ARRAY[1..4] OF Delay;
  d : Delay := (PT := T#2s);
  big : ARRAY[1..1000000] OF BYTE := [1000000(255)];
END_VAR
END_PROGRAM)"}},
       [](const Model& m) {
         const Value& a = var(m, "Main", "a").initial;
         ASSERT_EQ(a.kind, Value::Kind::Array);
         ASSERT_EQ(a.elements.size(), 4u);
         EXPECT_EQ(a.repeats, (std::vector<std::uint64_t>{1, 1, 3, 2}));
         EXPECT_EQ(intOf(a.elements[3]), 7);
         const Value& p = var(m, "Main", "p").initial;
         ASSERT_EQ(p.elements.size(), 2u);
         EXPECT_TRUE(p.elements[0].isNone());
         EXPECT_DOUBLE_EQ(p.elements[1].real, 2.5);
         EXPECT_EQ(intOf(var(m, "Main", "ps").initial.elements[1].elements[0]), 2);
         EXPECT_EQ(var(m, "Main", "timers").type->element->kind, TypeKind::FunctionBlock);
         const Value& d = var(m, "Main", "d").initial;
         EXPECT_EQ(intOf(d.elements[0]), 2000000);
         EXPECT_EQ(var(m, "Main", "big").initial.repeats[0], 1000000u);
       }},
      {"constants fold into bounds and initial values across POUs",
       {{"a.st", R"(
VAR_GLOBAL CONSTANT Size : INT := 4 * 2 + 1; Mask : WORD := 16#F0 OR 16#0F; END_VAR
PROGRAM Main
VAR CONSTANT Half : INT := Size / 2; END_VAR
VAR arr : ARRAY[1..Size] OF BOOL; b : ARRAY[0..Half - 1] OF INT; x : DINT := Size * 10 MOD 7; END_VAR
END_PROGRAM)"}},
       [](const Model& m) {
         EXPECT_EQ(intOf(var(m, "", "Size").initial), 9);
         EXPECT_EQ(intOf(var(m, "", "Mask").initial), 0xFF);
         EXPECT_EQ(var(m, "Main", "arr").type->dimensions[0].upper, 9);
         EXPECT_EQ(var(m, "Main", "b").type->dimensions[0].upper, 3);
         EXPECT_EQ(intOf(var(m, "Main", "x").initial), 6);
       }},
      {"expression types follow IEC widening and precedence",
       {{"a.st", R"(
PROGRAM Main
VAR si : SINT; i : INT; d : DINT; us : USINT; r : REAL; lr : LREAL; b : BOOL; c : BOOL;
    w : WORD; bt : BYTE; t : TIME; tod1 : TOD; dt1 : DT; dd : DATE; x : LREAL; z : DINT; END_VAR
x := i + d;
x := si * i;
x := r + i;
x := us + i;
x := d + lr;
b := b OR c AND NOT b;
w := w AND bt;
t := t + T#1s;
t := tod1 - TOD#1:00:00;
t := dd - D#2024-01-01;
dt1 := dt1 + T#1m;
t := t * 2;
x := -2 ** 2;
z := 2 + 3 * 4;
b := i < d = (r > 1.0);
x := lr ** 2;
END_PROGRAM)"}},
       [](const Model& m) {
         const TypeKind expected[] = {TypeKind::DInt, TypeKind::Int, TypeKind::Real, TypeKind::Int, TypeKind::LReal,
                                      TypeKind::Bool, TypeKind::Word, TypeKind::Time, TypeKind::Time, TypeKind::Time,
                                      TypeKind::DateAndTime, TypeKind::Time};
         for (std::size_t k = 0; k < std::size(expected); ++k) {
           SCOPED_TRACE(k);
           EXPECT_EQ(assigned(m, "Main", k).type->kind, expected[k]);
         }
         const auto* orExpr = assigned(m, "Main", 5).as<BinaryExpr>();
         ASSERT_NE(orExpr, nullptr);
         EXPECT_EQ(orExpr->op, BinaryOp::Or);
         EXPECT_EQ(orExpr->rhs->as<BinaryExpr>()->op, BinaryOp::And);
         EXPECT_EQ(orExpr->rhs->as<BinaryExpr>()->rhs->as<UnaryExpr>()->op, UnaryOp::Not);
         EXPECT_EQ(assigned(m, "Main", 7).as<BinaryExpr>()->builtin->name, "ADD_TIME");
         EXPECT_EQ(assigned(m, "Main", 9).as<BinaryExpr>()->builtin->name, "SUB_DATE_DATE");
         const Expr& power = assigned(m, "Main", 12);  // -(2 ** 2): ** binds tighter than unary minus
         ASSERT_TRUE(power.constant);
         EXPECT_DOUBLE_EQ(power.constant->real, -4.0);
         EXPECT_EQ(intOf(*assigned(m, "Main", 13).constant), 14);
         EXPECT_EQ(assigned(m, "Main", 14).as<BinaryExpr>()->op, BinaryOp::Eq);
         EXPECT_EQ(assigned(m, "Main", 15).type->kind, TypeKind::LReal);
       }},
      {"statements, calls of functions, instances and actions",
       {{"a.st", R"(
TYPE State : (Idle, Run, Stop); END_TYPE
FUNCTION Add3 : INT
VAR_INPUT a, b, c : INT; END_VAR
Add3 := a + b + c;
IF Add3 > 100 THEN RETURN; END_IF;
END_FUNCTION
FUNCTION Swap
VAR_IN_OUT x, y : DINT; END_VAR
VAR t : DINT; END_VAR
t := x; x := y; y := t;
END_FUNCTION
FUNCTION_BLOCK Edge
VAR_INPUT IN : BOOL; END_VAR
VAR_OUTPUT Q : BOOL; END_VAR
VAR last : BOOL; END_VAR
Q := IN AND NOT last; last := IN;
ACTION Reset: last := FALSE; Q := FALSE; END_ACTION
END_FUNCTION_BLOCK
PROGRAM Main
VAR e : Edge; es : ARRAY[1..2] OF Edge; s : State; i, n : INT; q : BOOL; d1, d2 : DINT; r : REAL; END_VAR
e(IN := q, Q => q);
es[1](IN := e.Q);
e.Reset();
n := Add3(1, 2, 3) + Add3(a := 1, c := 3, b := 2);
Swap(d1, d2);
r := INT_TO_REAL(n);
CASE s OF
  Idle: s := Run;
  Run, Stop: ;
ELSE
  s := State#Idle;
END_CASE;
CASE n OF 1..3, 5: n := 0; 10: ; END_CASE
FOR i := 10 TO 0 BY -2 DO
  IF i = 4 THEN CONTINUE; ELSIF i = 2 THEN EXIT; ELSE n := n + i; END_IF
END_FOR;
WHILE n > 0 DO n := n - 1; END_WHILE;
REPEAT n := n + 1; UNTIL n >= 3 END_REPEAT;
Clear();
n := ADD(n, 1, 2, 3);
;
ACTION Clear: n := 0; END_ACTION
END_PROGRAM)"}},
       [](const Model& m) {
         const Pou& main = pou(m, "Main");
         const auto* call = main.body[0]->as<CallStmt>()->call->as<CallExpr>();
         EXPECT_EQ(call->callKind, CallKind::FunctionBlock);
         EXPECT_EQ(call->pou, &pou(m, "Edge"));
         EXPECT_EQ(call->args[1].parameter, pou(m, "Edge").findVar("Q"));
         EXPECT_TRUE(call->args[1].output);
         EXPECT_EQ(main.body[1]->as<CallStmt>()->call->as<CallExpr>()->callKind, CallKind::FunctionBlock);
         const auto* reset = main.body[2]->as<CallStmt>()->call->as<CallExpr>();
         EXPECT_EQ(reset->callKind, CallKind::Action);
         EXPECT_EQ(reset->action->name, "Reset");
         const auto* sum = assigned(m, "Main", 3).as<BinaryExpr>();
         EXPECT_EQ(sum->lhs->as<CallExpr>()->pou, &pou(m, "Add3"));
         EXPECT_EQ(sum->type->kind, TypeKind::Int);
         EXPECT_EQ(sum->rhs->as<CallExpr>()->args[1].parameter, pou(m, "Add3").findVar("c"));
         EXPECT_EQ(assigned(m, "Main", 5).as<CallExpr>()->builtin->op, BuiltinOp::Convert);
         const auto* caseStmt = main.body[6]->as<CaseStmt>();
         EXPECT_EQ(caseStmt->clauses[1].labels[1].lowValue, 2);
         const auto* ranges = main.body[7]->as<CaseStmt>();
         EXPECT_EQ(ranges->clauses[0].labels[0].highValue, 3);
         EXPECT_EQ(main.body[8]->as<ForStmt>()->by->constant->asInt(), -2);
         EXPECT_EQ(main.body.back()->kind, StmtKind::Empty);
         const auto* add = assigned(m, "Main", 12).as<CallExpr>();  // extensible: four inputs
         EXPECT_EQ(add->builtin->name, "ADD");
         EXPECT_EQ(add->type->kind, TypeKind::Int);
         EXPECT_EQ(pou(m, "Add3").result->type->kind, TypeKind::Int);
         EXPECT_EQ(pou(m, "Swap").returnType->kind, TypeKind::Void);
         EXPECT_EQ(main.actions.size(), 1u);
       }},
      {"configuration, resources, tasks, located and retained globals",
       {{"a.st", R"(
VAR_GLOBAL RETAIN starts : UDINT; END_VAR
VAR_GLOBAL PERSISTENT total : LREAL := 1.0; END_VAR
PROGRAM Main
VAR_EXTERNAL starts : UDINT; speed : INT; END_VAR
VAR button AT %IX0.0 : BOOL; lamp AT %QW3 : WORD; END_VAR
starts := starts + 1;
END_PROGRAM
CONFIGURATION Plant
  VAR_GLOBAL speed : INT := 3; level AT %MD10 : DINT; END_VAR
  RESOURCE Cpu ON PLC
    TASK Fast (INTERVAL := T#10ms, PRIORITY := 1);
    TASK Slow (INTERVAL := T#1s, PRIORITY := 5);
    PROGRAM P1 WITH Fast : Main;
    PROGRAM P2 WITH Slow : Main;
  END_RESOURCE
END_CONFIGURATION
)"}},
       [](const Model& m) {
         EXPECT_TRUE(var(m, "", "starts").retain);
         EXPECT_TRUE(var(m, "", "total").persistent);
         EXPECT_EQ(var(m, "Main", "starts").global, &var(m, "", "starts"));
         EXPECT_EQ(intOf(var(m, "Main", "speed").initial), 3);
         const auto& loc = *var(m, "Main", "lamp").location;
         EXPECT_EQ(loc.area, 'Q');
         EXPECT_EQ(loc.size, 'W');
         EXPECT_EQ(loc.address, (std::vector<std::uint64_t>{3}));
         EXPECT_EQ(var(m, "Main", "button").location->address, (std::vector<std::uint64_t>{0, 0}));
         EXPECT_EQ(var(m, "", "level").location->text, "%MD10");
         const Resource& r = *m.configurations.at(0)->resources.at(0);
         EXPECT_EQ(r.onName, "PLC");
         EXPECT_EQ(r.tasks[0]->intervalMicros, 10000);
         EXPECT_EQ(r.tasks[1]->priority, 5);
         EXPECT_EQ(r.programs[1]->task, r.tasks[1].get());
         EXPECT_EQ(r.programs[0]->program, &pou(m, "Main"));
       }},
      {"names are case-insensitive; comments and pragmas are skipped",
       {{"a.st", R"(
(* outer (* nested *) still comment *)
/* block /* nested */ comment */
{attribute 'x'}
program MAIN // trailing
var Counter : int; END_VAR
counter := COUNTER + 1; (* here *)
end_program)"}},
       [](const Model& m) {
         const auto* a = pou(m, "Main").body.at(0)->as<AssignStmt>();
         EXPECT_EQ(a->target->as<NameExpr>()->variable, &var(m, "main", "COUNTER"));
       }},
      {"several files form one application",
       {{"main.st", "PROGRAM Main\nVAR f : Filter; END_VAR\nf(x := gain);\nEND_PROGRAM\n"},
        {"fb.st", "FUNCTION_BLOCK Filter\nVAR_INPUT x : REAL; END_VAR\nEND_FUNCTION_BLOCK\n"},
        {"globals.st", "VAR_GLOBAL gain : REAL := 0.5; END_VAR\n"}},
       [](const Model& m) {
         EXPECT_EQ(pou(m, "Filter").file, 1u);
         const auto* call = pou(m, "Main").body[0]->as<CallStmt>()->call->as<CallExpr>();
         EXPECT_EQ(call->args[0].value->as<NameExpr>()->variable, &var(m, "", "gain"));
       }},
  };
  return cases;
}

TEST(FrontendTest, ValidSourcesCheckCleanAndResolve) {
  for (const ValidCase& c : validCases()) {
    SCOPED_TRACE(c.name);
    const auto result = compile(c.files);
    ASSERT_FALSE(result.diagnostics->hasErrors()) << result.printed();
    try {
      c.check(*result.model);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

struct ErrorCase {
  const char* name;
  std::string source;
  std::uint32_t line;
  std::uint32_t column;
  std::string message;
};

std::string program(const std::string& vars, const std::string& body) {
  return "PROGRAM Main\nVAR " + vars + " END_VAR\n" + body + "\nEND_PROGRAM\n";
}

std::string deepExpression() {
  return program("x : INT;", "x := " + std::string(300, '(') + "1" + std::string(300, ')') + ";");
}

const std::vector<ErrorCase>& errorCases() {
  static const std::vector<ErrorCase> cases = {
      {"undeclared identifier", program("x : INT;", "x := y + 1;"), 3, 6, "undeclared identifier 'y'"},
      {"narrowing needs a conversion", program("i : INT; d : DINT;", "i := d;"), 3, 6, "cannot convert DINT to INT implicitly"},
      {"signed and unsigned do not mix", program("i : INT; u : UINT;", "i := i + u;"), 3, 6, "operator '+' cannot be applied to INT and UINT"},
      {"real to integer needs a conversion", program("i : DINT; r : REAL;", "i := r;"), 3, 6, "cannot convert REAL to DINT implicitly"},
      {"constant out of range", program("s : SINT := 300;", ""), 2, 17, "constant 300 does not fit in SINT"},
      {"subrange constant out of range", "TYPE P : INT(0..100); END_TYPE\n" + program("p : P;", "p := 101;"), 4, 6,
       "value 101 is out of range 0..100 of P"},
      {"missing semicolon", program("x : INT;", "x := 1\nx := 2;"), 3, 7, "expected ';'"},
      {"equals instead of assignment", program("x : INT;", "x = 1;"), 3, 3, "expected ':=' in an assignment, found '='"},
      {"unterminated comment", program("x : INT;", "(* open"), 3, 1, "unterminated comment"},
      {"unexpected character", program("x : INT;", "x := 1 @ 2;"), 3, 8, "unexpected character '@'"},
      {"invalid date", program("d : DATE := D#2023-02-29;", ""), 2, 17, "invalid date literal"},
      {"invalid duration", program("t : TIME := T#5x;", ""), 2, 17, "invalid duration literal"},
      {"bad escape", program("s : STRING := 'a$Qb';", ""), 2, 21, "invalid escape sequence in string literal"},
      {"duplicate variable", program("x : INT; x : BOOL;", ""), 2, 14, "redefinition of 'x'"},
      {"unknown type", program("x : Unknown;", ""), 2, 9, "unknown type 'Unknown'"},
      {"operator types", program("x : INT; b : BOOL;", "x := x + b;"), 3, 6, "operator '+' cannot be applied to INT and BOOL"},
      {"condition must be BOOL", program("x : INT;", "IF x THEN x := 0; END_IF;"), 3, 4, "condition must be BOOL, not INT"},
      {"EXIT outside a loop", program("x : INT;", "EXIT;"), 3, 1, "EXIT outside a loop"},
      {"assign to constant", "PROGRAM Main\nVAR CONSTANT k : INT := 1; END_VAR\nk := 2;\nEND_PROGRAM\n", 3, 1,
       "cannot assign to constant 'k'"},
      {"assign to an instance output",
       "FUNCTION_BLOCK F\nVAR_OUTPUT Q : BOOL; END_VAR\nEND_FUNCTION_BLOCK\n" + program("f : F;", "f.Q := TRUE;"), 6, 3,
       "cannot assign to output 'Q' of a function block instance"},
      {"instance internals are private",
       "FUNCTION_BLOCK F\nVAR n : INT; END_VAR\nEND_FUNCTION_BLOCK\n" + program("f : F; x : INT;", "x := f.n;"), 6, 8,
       "'n' is internal to function block 'F'"},
      {"too many initial values", program("a : ARRAY[1..3] OF INT := [1, 2(5), 4];", ""), 2, 41,
       "too many initial values for ARRAY[1..3] OF INT (3 elements)"},
      {"constant index out of bounds", program("a : ARRAY[1..3] OF INT;", "a[4] := 1;"), 3, 3, "index 4 is out of bounds 1..3"},
      {"division by zero", program("x : INT;", "x := x / 0;"), 3, 10, "division by zero"},
      {"missing VAR_IN_OUT",
       "FUNCTION F : INT\nVAR_IN_OUT v : INT; END_VAR\nF := v;\nEND_FUNCTION\n" + program("x : INT;", "x := F();"), 7, 6,
       "missing argument for VAR_IN_OUT 'v' of 'F'"},
      {"structure containing itself", "TYPE S : STRUCT next : S; END_STRUCT; END_TYPE\n", 1, 24, "type 'S' refers to itself"},
      {"function block containing itself", "FUNCTION_BLOCK F\nVAR inner : ARRAY[1..2] OF F; END_VAR\nEND_FUNCTION_BLOCK\n", 1, 16,
       "function block 'F' contains an instance of itself"},
      {"duplicate CASE label", program("x : INT;", "CASE x OF 1..5: ; 3: ; END_CASE;"), 3, 19, "duplicate CASE label"},
      {"location too small", program("x AT %IX0.0 : INT;", ""), 2, 10, "location %IX0.0 (1 bit) does not fit type INT"},
      {"external without global", "PROGRAM Main\nVAR_EXTERNAL g : INT; END_VAR\nEND_PROGRAM\n", 2, 14,
       "no global variable 'g' for this VAR_EXTERNAL"},
      {"nesting too deep", deepExpression(), 3, 105, "nesting is too deep (more than 200 levels)"},
      {"undeclared function", program("x : INT;", "x := Nope(1);"), 3, 6, "undeclared function 'Nope'"},
      {"ambiguous enumerator", "TYPE A : (On, Off); B : (On, Low); END_TYPE\n" + program("x : BOOL;", "x := On = A#Off;"), 4, 6,
       "enumerator 'On' is ambiguous; write Type#On"},
      {"enumeration from an integer", "TYPE A : (On, Off); END_TYPE\n" + program("a : A;", "a := 1;"), 4, 6,
       "cannot convert integer literal to A implicitly"},
      {"function block type called", "FUNCTION_BLOCK F\nEND_FUNCTION_BLOCK\n" + program("x : INT;", "F();"), 5, 1,
       "'F' is a function block type; call an instance of it"},
      {"input bound as output", "FUNCTION_BLOCK F\nVAR_INPUT i : INT; END_VAR\nEND_FUNCTION_BLOCK\n" + program("f : F; x : INT;", "f(i => x);"),
       6, 3, "'i' is not an output; pass it with ':='"},
      {"non-constant initial value", program("a : INT; b : INT := a;", ""), 2, 25, "'a' is not a constant"},
      {"FOR over a REAL", program("r : REAL;", "FOR r := 1 TO 2 DO END_FOR;"), 3, 5, "FOR control variable must be an integer, not REAL"},
      {"broken FOR header", program("x : INT;", "FOR x := 1 TO DO END_FOR\nCASE x OF 1: x := 2; END_CASE;"), 3, 15,
       "expected an expression, found DO"},
      {"missing FOR keyword", program("x : INT;", "FOR x = 1 TO 3 DO x := 2; END_FOR;\nx := 3;"), 3, 7,
       "expected ':=', found '='"},
      {"missing END_IF", program("x : INT;", "IF TRUE THEN x := 1;"), 4, 1, "expected END_IF, found END_PROGRAM"},
      {"unknown task", "PROGRAM Main\nEND_PROGRAM\nCONFIGURATION C\nRESOURCE R ON PLC\nPROGRAM p WITH T1 : Main;\nEND_RESOURCE\nEND_CONFIGURATION\n",
       5, 16, "undeclared task 'T1'"},
      {"watchdog not a time", "PROGRAM Main\nEND_PROGRAM\nCONFIGURATION C\nRESOURCE R ON PLC\nTASK T1 (WATCHDOG := 5);\nEND_RESOURCE\nEND_CONFIGURATION\n",
       5, 22, "WATCHDOG must be a constant TIME"},
      {"watchdog of zero", "PROGRAM Main\nEND_PROGRAM\nCONFIGURATION C\nRESOURCE R ON PLC\nTASK T1 (WATCHDOG := T#0s);\nEND_RESOURCE\nEND_CONFIGURATION\n",
       5, 22, "WATCHDOG must be positive"},
  };
  return cases;
}

TEST(FrontendTest, EachMistakeGivesExactlyOneDiagnostic) {
  for (const ErrorCase& c : errorCases()) {
    SCOPED_TRACE(c.name);
    const auto result = compile(c.source);
    const auto& all = result.diagnostics->all();
    ASSERT_EQ(all.size(), 1u) << result.printed();
    EXPECT_EQ(all[0].severity, Severity::Error);
    EXPECT_EQ(all[0].file, "t.st");
    EXPECT_EQ(all[0].line, c.line) << result.printed();
    EXPECT_EQ(all[0].column, c.column) << result.printed();
    EXPECT_EQ(all[0].message, c.message);
  }
}

TEST(FrontendTest, EveryErrorOfEveryFileIsReported) {
  const auto result = compile({{"a.st", R"(PROGRAM Main
VAR x : INT; d : DINT; END_VAR
x := d;
x := 1 +;
IF x THEN x := 0; END_IF;
x := nope;
END_PROGRAM
)"},
                               {"b.st", "FUNCTION_BLOCK F\nVAR v : Missing; END_VAR\nv := 1;\nEND_FUNCTION_BLOCK\n"}});
  std::vector<std::string> headlines;
  for (const auto& d : result.diagnostics->all()) headlines.push_back(Diagnostics::headline(d));
  EXPECT_EQ(headlines, (std::vector<std::string>{
                           "a.st:3:6: error: cannot convert DINT to INT implicitly",
                           "a.st:4:9: error: expected an expression, found ';'",
                           "a.st:5:4: error: condition must be BOOL, not INT",
                           "a.st:6:6: error: undeclared identifier 'nope'",
                           "b.st:2:9: error: unknown type 'Missing'",
                       }));
}

TEST(FrontendTest, TwoCompilationsInOneProcessDoNotInterfere) {
  const std::string a = "TYPE T : INT; END_TYPE\nPROGRAM Main\nVAR x : T := 5; END_VAR\nEND_PROGRAM\n";
  const std::string b = "TYPE T : REAL; END_TYPE\nPROGRAM Main\nVAR x : T := 2.5; y : Q; END_VAR\nEND_PROGRAM\n";
  for (int round = 0; round < 20; ++round) {
    test::Compiled first, second;
    std::thread t1([&] { first = compile(a); });
    std::thread t2([&] { second = compile(b); });
    t1.join();
    t2.join();
    ASSERT_EQ(first.diagnostics->all().size(), 0u) << first.printed();
    ASSERT_EQ(second.diagnostics->all().size(), 1u) << second.printed();
    EXPECT_EQ(var(*first.model, "Main", "x").type->kind, TypeKind::Int);
    EXPECT_EQ(var(*second.model, "Main", "x").type->kind, TypeKind::Real);
  }
}

TEST(FrontendTest, ArbitraryBytesGiveDiagnosticsInsideTheFile) {
  std::mt19937 random(14);
  const std::string seed = R"(PROGRAM Main VAR x : ARRAY[1..3] OF INT := [1, 2(0)]; s : STRING[4]; END_VAR
x[1] := x[2] * (3 + 4) ** 2; IF x[1] > 2 THEN s := 'a$N'; ELSE x[3] := INT#-1; END_IF; END_PROGRAM)";
  for (int round = 0; round < 300; ++round) {
    std::string text = seed;
    if (round % 3 == 0) {
      text.assign(1 + random() % 600, '\0');
      for (char& c : text) c = static_cast<char>(random());
    } else {
      for (int k = 0; k < 1 + round % 8; ++k) text[random() % text.size()] = static_cast<char>(random());
    }
    const auto result = compile(text);
    const SourceFile& file = result.sources->file(0);
    for (const Diagnostic& d : result.diagnostics->all()) {
      ASSERT_GE(d.line, 1u);
      ASSERT_LE(d.column, file.lineText(d.line).size() + 1) << d.message;
    }
  }
}

TEST(FrontendTest, DeeplyNestedStatementsAreRefusedWithoutExhaustingTheStack) {
  std::string body;
  for (int i = 0; i < 5000; ++i) body += "IF TRUE THEN ";
  const auto result = compile(program("x : INT;", body));
  ASSERT_TRUE(result.diagnostics->hasErrors());
  EXPECT_EQ(result.diagnostics->all()[0].message, "nesting is too deep (more than 200 levels)");
}

}  // namespace
