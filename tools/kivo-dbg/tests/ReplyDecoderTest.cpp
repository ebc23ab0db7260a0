#include <kivo/dbg/ReplyDecoder.h>

#include <kivo/dbg/ConnectionLost.h>
#include <kivo/vm/debugger/ChangeNotice.h>
#include <kivo/vm/debugger/MemorySource.h>
#include <kivo/vm/debugger/Protocol.h>

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kivo::dbg::ConnectionLost;
using kivo::dbg::ReplyDecoder;
using kivo::vm::debugger::ChangeNotice;
using kivo::vm::debugger::DataExpectation;
using kivo::vm::debugger::MemorySource;
using kivo::vm::debugger::MessageCode;
using kivo::vm::debugger::ServerMessage;
using Bytes = std::vector<unsigned char>;

ServerMessage ok() { return {MessageCode::Ok, 0, "", {}}; }
ServerMessage data(std::string text, Bytes bytes = {}) { return {MessageCode::Data, 0, std::move(text), std::move(bytes)}; }

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Case {
  const char* name;
  Bytes stream;
  DataExpectation expect;
  std::string printed;                 // the events, in order
  std::optional<ServerMessage> reply;  // kept at the end
  bool stop = false;
  std::string error;                   // part of the ConnectionLost text, or empty
};

// Reads messages until the stream is used up or the decoder gives up.
TEST(ReplyDecoderTest, PrintsEventsKeepsTheReplyAndRefusesWhatBreaksTheFormat) {
  const DataExpectation none;
  const DataExpectation stack{DataExpectation::CallStack, 0};
  const DataExpectation memory3{DataExpectation::Memory, 3};
  const Case cases[] = {
      {"events before an ok",
       {100, 12, 0, 0, 0, 'M', 'a', 'i', 'n', 0, 102, 'h', 'i', 0, 101, 103},
       none, "stopped at Main:12\nmessage: hi\nterminated\n", ok(), true, ""},
      {"call stack", {15, 'M', 'a', 'i', 'n', ';', '0', '\n', 0}, stack, "", data("Main;0\n"), false, ""},
      {"memory holding codes", {15, 0, 103, 100}, memory3, "", data("", {0, 103, 100}), false, ""},
      {"negative line", {100, 0xff, 0xff, 0xff, 0xff, 'F', 0}, none, "stopped at F:-1\n", std::nullopt, true, ""},
      {"nothing at all", {}, none, "", std::nullopt, false, "closed the connection"},
      {"data nobody asked for", {15, 1, 2}, none, "", std::nullopt, false, "data message without a request"},
      {"unknown code", {102, 'a', 0, 7}, none, "message: a\n", std::nullopt, false, "unknown message code 7"},
      {"stop cut short", {100, 12, 0}, none, "", std::nullopt, false, "stream ended inside a message"},
      {"text without its end", {102, 'a', 'b'}, none, "", std::nullopt, false, "stream ended inside a message"},
      {"memory cut short", {15, 1, 2}, memory3, "", std::nullopt, false, "stream ended inside a message"},
      {"two replies", {103, 103}, none, "", ok(), false, "a reply that nothing asked for"},
      {"change notices before an ok",
       joined({kivo::vm::debugger::encodeChangeNotice({}),
               kivo::vm::debugger::encodeChangeNotice({ChangeNotice::TracepointDropped, "Main", 74, "gone"}),
               kivo::vm::debugger::encodeMessage("application changed: so it is"), {103}}),
       none,
       "the application was changed: the program runs the new code\n"
       "the application was changed; tracepoint at Main line 74 dropped: gone\n"
       "message: application changed: so it is\n",
       ok(), false, ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    MemorySource in(row.stream.data(), row.stream.size());
    std::ostringstream out;
    ReplyDecoder decoder(in, out);
    std::string error;
    try {
      do decoder.readOne(row.expect);
      while (in.remaining() > 0);
    } catch (const ConnectionLost& e) {
      error = e.what();
    }
    EXPECT_EQ(out.str(), row.printed);
    EXPECT_EQ(decoder.stopSeen(), row.stop);
    if (row.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }
    ASSERT_EQ(decoder.hasReply(), row.reply.has_value());
    if (row.reply) {
      EXPECT_EQ(decoder.takeReply(), *row.reply);
      EXPECT_FALSE(decoder.hasReply());
    }
  }
}

TEST(ReplyDecoderTest, ATakenReplyMakesRoomForTheNext) {
  const Bytes stream{103, 100, 3, 0, 0, 0, 'P', 0, 103};
  MemorySource in(stream.data(), stream.size());
  std::ostringstream out;
  ReplyDecoder decoder(in, out);
  decoder.readOne({});
  EXPECT_EQ(decoder.takeReply(), ok());
  decoder.readOne({});
  EXPECT_TRUE(decoder.stopSeen());
  decoder.clearStop();
  EXPECT_FALSE(decoder.stopSeen());
  decoder.readOne({});
  EXPECT_TRUE(decoder.hasReply());
  decoder.dropReply();
  EXPECT_FALSE(decoder.hasReply());
  EXPECT_EQ(out.str(), "stopped at P:3\n");
}

}  // namespace
