#pragma once

#include <kivo/stc/Value.h>

#include <cstdint>
#include <string_view>

namespace kivo::stc::syntax {

#define KIVO_STC_KEYWORDS(X)                                                                        \
  X(AND) X(OR) X(XOR) X(NOT) X(MOD) X(TRUE) X(FALSE)                                                \
  X(PROGRAM) X(END_PROGRAM) X(FUNCTION) X(END_FUNCTION) X(FUNCTION_BLOCK) X(END_FUNCTION_BLOCK)     \
  X(ACTION) X(END_ACTION)                                                                           \
  X(VAR) X(VAR_INPUT) X(VAR_OUTPUT) X(VAR_IN_OUT) X(VAR_TEMP) X(VAR_GLOBAL) X(VAR_EXTERNAL)         \
  X(END_VAR) X(CONSTANT) X(RETAIN) X(NON_RETAIN) X(PERSISTENT) X(AT)                                \
  X(TYPE) X(END_TYPE) X(STRUCT) X(END_STRUCT) X(ARRAY) X(OF) X(STRING) X(WSTRING)                   \
  X(IF) X(THEN) X(ELSIF) X(ELSE) X(END_IF) X(CASE) X(END_CASE) X(FOR) X(TO) X(BY) X(DO) X(END_FOR)  \
  X(WHILE) X(END_WHILE) X(REPEAT) X(UNTIL) X(END_REPEAT) X(EXIT) X(CONTINUE) X(RETURN)              \
  X(CONFIGURATION) X(END_CONFIGURATION) X(RESOURCE) X(END_RESOURCE) X(TASK) X(WITH)

enum class Tok : std::uint8_t {
  End,
  Error,  ///< text the lexer already reported
  Identifier,
  Integer,
  Real,
  String,
  WString,
  Duration,
  Date,
  TimeOfDay,
  DateAndTime,
  DirectAddress,
  Assign,    // :=
  Arrow,     // =>
  Colon,
  Semicolon,
  Comma,
  Dot,
  DotDot,
  LParen,
  RParen,
  LBracket,
  RBracket,
  Hash,
  Plus,
  Minus,
  Star,
  Power,     // **
  Slash,
  Amp,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
#define KIVO_STC_KW(k) kw_##k,
  KIVO_STC_KEYWORDS(KIVO_STC_KW)
#undef KIVO_STC_KW
};

struct Token {
  Tok kind = Tok::End;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  Value value;  ///< literals: Integer, Real, String, WString and the time kinds
};

/// How a token reads in "expected X" messages.
std::string_view spelling(Tok kind);

}  // namespace kivo::stc::syntax
