// Feeds arbitrary bytes to kivo-dbg's reader of server messages the way a
// session does: for each command it waits for the reply, printing the
// events that come first; after the last command it reads events until
// the stream ends. A malformed stream may only end the session
// (ConnectionLost); a reply must have the shape the command asked for.
#include "DbgRepliesInput.h"

#include <kivo/dbg/ConnectionLost.h>
#include <kivo/dbg/ReplyDecoder.h>
#include <kivo/vm/debugger/MemorySource.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

using namespace kivo::vm::debugger;
using kivo::dbg::ConnectionLost;
using kivo::dbg::ReplyDecoder;
using kivo::fuzz::dbg_replies::kMaxChoices;
using kivo::fuzz::dbg_replies::kReplyChoices;
using kivo::fuzz::dbg_replies::ReplyChoice;

void check(bool condition) {
  if (!condition) std::abort();
}

// Every event the decoder prints is one whole line.
void checkPrinted(const std::string& text) { check(text.empty() || text.back() == '\n'); }

/// Reads until the reply of one command is there; false when the session
/// would end (the stream broke the format, or the reply does not fit).
bool awaitReply(ReplyDecoder& decoder, const ReplyChoice& choice) {
  decoder.dropReply();
  while (!decoder.hasReply()) decoder.readOne(choice.expect);
  const ServerMessage reply = decoder.takeReply();
  check(!decoder.hasReply());
  check(reply.code == MessageCode::Ok || reply.code == MessageCode::Data);
  if (choice.expectsOk != (reply.code == MessageCode::Ok)) return false;
  if (reply.code == MessageCode::Data) {
    if (choice.expect.kind == DataExpectation::Memory) {
      check(reply.data.size() == choice.expect.length && reply.text.empty());
    } else {
      check(reply.data.empty() && reply.text.find('\0') == std::string::npos);
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t choices = std::min<std::size_t>(data[0] & kMaxChoices, size - 1);
  MemorySource in(data + 1 + choices, size - 1 - choices);
  std::ostringstream out;
  ReplyDecoder decoder(in, out);
  try {
    for (std::size_t i = 0; i < choices; ++i) {
      const ReplyChoice& choice = kReplyChoices[data[1 + i] % kReplyChoices.size()];
      if (!awaitReply(decoder, choice)) return 0;
      checkPrinted(out.str());
    }
    decoder.clearStop();
    while (in.remaining() > 0) {
      decoder.readOne({});
      if (decoder.hasReply()) return 0;  // a reply nothing asked for ends the session
    }
    checkPrinted(out.str());
  } catch (const ConnectionLost&) {
    checkPrinted(out.str());
  }
  return 0;
}
