#pragma once

// The layout of an input of the dbg_replies fuzz target, shared with its
// seed writer: a count byte n (only its low 3 bits count), n bytes each
// choosing the reply the tool waits for next (kReplyChoices), then the
// bytes the server sends.

#include <kivo/vm/debugger/CommandDecoder.h>

#include <array>
#include <cstdint>

namespace kivo::fuzz::dbg_replies {

struct ReplyChoice {
  bool expectsOk;
  vm::debugger::DataExpectation expect;
};

/// What a command of the tool waits for: the OK of a breakpoint or
/// tracepoint command, a call stack, memory reads of several lengths.
inline constexpr std::array<ReplyChoice, 6> kReplyChoices{{
    {true, {}},
    {false, {vm::debugger::DataExpectation::CallStack, 0}},
    {false, {vm::debugger::DataExpectation::Memory, 0}},
    {false, {vm::debugger::DataExpectation::Memory, 1}},
    {false, {vm::debugger::DataExpectation::Memory, 4}},
    {false, {vm::debugger::DataExpectation::Memory, 300}},
}};

inline constexpr std::uint8_t kMaxChoices = 7;

}  // namespace kivo::fuzz::dbg_replies
