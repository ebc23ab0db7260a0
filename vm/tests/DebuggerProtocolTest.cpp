/*
 * Pins down the debugger's wire protocol byte by byte, from both the sending and the receiving end
 * and without a socket. Expected bytes are written out by hand, compared with what the encoders
 * give, and fed through a MemorySource to the decoders. Commands from the tool come first, then
 * the server's replies, then change notices, which travel as the text of ordinary messages. The
 * tests share no state, only small helpers that build bytes and commands.
 */
#include <kivo/vm/debugger/ChangeNotice.h>
#include <kivo/vm/debugger/CommandDecoder.h>
#include <kivo/vm/debugger/MemorySource.h>
#include <kivo/vm/debugger/Protocol.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace kivo::vm::debugger;
using Bytes = std::vector<unsigned char>;

Bytes bytesOf(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<unsigned char>(v));
  return out;
}

// Takes head by value, so the caller's bytes stay as they were, and closes the text with the 0
// that ends it on the wire.
Bytes withText(Bytes head, const std::string& text) {
  head.insert(head.end(), text.begin(), text.end());
  head.push_back(0);
  return head;
}

// Reads the code first because decodeArguments takes it separately and reads only what follows it,
// so bytes must hold at least the code. An empty result means an unknown code, while broken
// arguments throw. left tells a test how many bytes the decoder did not take.
std::optional<Command> decode(const Bytes& bytes, std::size_t* left = nullptr) {
  MemorySource in(bytes.data(), bytes.size());
  unsigned char code = 0;
  readExactly(in, &code, 1);
  auto command = decodeArguments(code, in);
  if (left) *left = in.remaining();
  return command;
}

// With the defaults the breakpoint is unconditional; the empty operands and the operator 0 are
// still sent.
Command breakpoint(std::int32_t line, std::string function, std::string op1 = {}, std::int32_t op = 0,
                   std::string op2 = {}) {
  Command c;
  c.code = CommandCode::SetBreakpoint;
  c.line = line;
  c.function = std::move(function);
  c.op1 = std::move(op1);
  c.op = op;
  c.op2 = std::move(op2);
  return c;
}

TEST(DebuggerProtocolTest, UnconditionalBreakpointBytes) {
  // 2; line 12; "Main"; empty operand 1; operator 0; empty operand 2.
  const Bytes wire = bytesOf({2, 12, 0, 0, 0, 'M', 'a', 'i', 'n', 0, 0, 0, 0, 0, 0, 0});
  // Starts at a value the test does not expect, so the 0 below can only come from decode.
  std::size_t left = 99;
  EXPECT_EQ(decode(wire, &left), breakpoint(12, "Main"));
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(encodeCommand(breakpoint(12, "Main")), wire);
}

TEST(DebuggerProtocolTest, TracepointPutsFunctionBeforeLine) {
  Command c;
  c.code = CommandCode::SetTracepoint;
  c.function = "Main";
  c.line = 7;
  c.op1 = "Main.x";
  c.op = 4;
  c.op2 = "-3";
  c.message = "x is $Main.x";
  c.cycle = 250;
  // The order is code, function, line, operand 1, operator, operand 2, message, cycle. Each number
  // takes four bytes with the lowest first, so 250 is one byte of 250 and three of 0.
  Bytes wire = withText(bytesOf({5}), "Main");
  wire.insert(wire.end(), {7, 0, 0, 0});
  wire = withText(wire, "Main.x");
  wire.insert(wire.end(), {4, 0, 0, 0});
  wire = withText(wire, "-3");
  wire = withText(wire, "x is $Main.x");
  wire.insert(wire.end(), {250, 0, 0, 0});
  EXPECT_EQ(encodeCommand(c), wire);
  EXPECT_EQ(decode(wire), c);
}

TEST(DebuggerProtocolTest, FieldsAreLittleEndianAndSigned) {
  // Lowest byte first, FE FF FF FF is 0xFFFFFFFE, which is -2 as a signed 32-bit number.
  const Bytes wire = bytesOf({3, 0xFE, 0xFF, 0xFF, 0xFF, 'F', 'B', 0});
  const auto c = decode(wire);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->code, CommandCode::RemoveBreakpoint);
  EXPECT_EQ(c->line, -2);
  EXPECT_EQ(c->function, "FB");

  // Eight address bytes come before four length bytes. Both numbers have their top bit set, so a
  // decoder that treated either as signed and widened it would give another value.
  const Bytes read = bytesOf({12, 1, 2, 3, 4, 5, 6, 7, 0x88, 0x10, 0, 0, 0x80});
  const auto r = decode(read);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->address, 0x8807060504030201ull);
  EXPECT_EQ(r->length, 0x80000010u);
}

// Every command survives encoding and decoding, and every proper prefix
// of its bytes is a truncated command.
TEST(DebuggerProtocolTest, EveryCommandRoundTripsAndEveryPrefixIsTruncated) {
  std::vector<Command> commands;
  // Codes 1 to 14 are the known commands. Here each goes out with its other fields at their
  // defaults, so empty texts are covered too.
  for (int code = 1; code <= 14; ++code) {
    Command c;
    c.code = static_cast<CommandCode>(code);
    commands.push_back(c);
  }
  commands.push_back(breakpoint(-1, "Main.sub", "Main.a", 5, "Main.b"));
  Command remove;
  remove.code = CommandCode::RemoveTracepoint;
  remove.line = 40000;
  remove.function = "Prog";
  commands.push_back(remove);
  Command byRef;
  byRef.code = CommandCode::ReadMemoryByRef;
  // The top bit is set, so the offset has to come back as an unsigned number.
  byRef.offset = 0xBFFFFFFE;
  byRef.length = 8;
  byRef.name = "Main.ref";
  commands.push_back(byRef);
  Command byOffset = byRef;
  byOffset.code = CommandCode::ReadMemoryByOffset;
  commands.push_back(byOffset);

  for (const Command& c : commands) {
    SCOPED_TRACE(static_cast<int>(c.code));
    const Bytes wire = encodeCommand(c);
    std::size_t left = 99;
    EXPECT_EQ(decode(wire, &left), c);
    EXPECT_EQ(left, 0u);
    // Starts at 1 because decode needs the code byte. A prefix of only the code must fail as well
    // when arguments belong to it; a command that is one byte long has no prefix to try.
    for (std::size_t n = 1; n < wire.size(); ++n) {
      const Bytes prefix(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_THROW(decode(prefix), ProtocolError) << "prefix of " << n << " bytes";
    }
  }
}

TEST(DebuggerProtocolTest, UnknownCodesTakeNoArguments) {
  // 15, 100 and 103 are codes of server messages, which mean nothing when a tool sends them. 0 and
  // 255 are the ends of the byte's range.
  for (int code : {0, 15, 100, 103, 255}) {
    SCOPED_TRACE(code);
    const Bytes wire = bytesOf({code, 1, 2});
    std::size_t left = 0;
    EXPECT_FALSE(decode(wire, &left));
    // Both bytes after the code stay unread, so a reader goes on with the next byte as a new code.
    EXPECT_EQ(left, 2u);
  }
}

TEST(DebuggerProtocolTest, TextsAreLimitedTo64KiB) {
  // The limit does not count the closing 0: exactly kMaxCommandString letters pass, and one more
  // is refused.
  const std::string longest(kMaxCommandString, 'a');
  Bytes wire = withText(bytesOf({3, 1, 0, 0, 0}), longest);
  const auto c = decode(wire);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->function, longest);

  wire = withText(bytesOf({3, 1, 0, 0, 0}), longest + "a");
  EXPECT_THROW(decode(wire), ProtocolError);
}

TEST(DebuggerProtocolTest, EncodingRefusesTextsWithZeroBytes) {
  // The length 5 keeps the 0 inside the string; the literal alone would end at "Ma". Were it sent,
  // a decoder would end the function there and read "in" as operand 1.
  EXPECT_THROW(encodeCommand(breakpoint(1, std::string("Ma\0in", 5))), std::invalid_argument);
}

TEST(DebuggerProtocolTest, ServerMessageBytes) {
  EXPECT_EQ(encodeOk(), bytesOf({103}));
  EXPECT_EQ(encodeTerminated(), bytesOf({101}));
  EXPECT_EQ(encodeStopped(7, "Main"), bytesOf({100, 7, 0, 0, 0, 'M', 'a', 'i', 'n', 0}));
  // Memory replies carry no length, so the reader has to know from its request how many bytes
  // follow the 15.
  EXPECT_EQ(encodeMemory({}), bytesOf({15}));
  EXPECT_EQ(encodeMemory({0, 0, 0}), bytesOf({15, 0, 0, 0}));
  EXPECT_EQ(encodeCallStack("Main;0\n"), withText(bytesOf({15}), "Main;0\n"));
  const std::string r1001 = "Runtime error R1001: Program not found in this unit";
  EXPECT_EQ(encodeMessage(r1001), withText(bytesOf({102}), r1001));
  // A text cannot carry a 0 byte: it ends there.
  EXPECT_EQ(encodeMessage(std::string("ab\0cd", 5)), withText(bytesOf({102}), "ab"));
}

TEST(DebuggerProtocolTest, ToolDecodesServerMessages) {
  // All four messages lie in one source, so each decode has to stop exactly at its message's end
  // for the next to succeed.
  Bytes wire = encodeStopped(-5, "FB1");
  for (const Bytes& m : {encodeMessage("hello"), encodeTerminated(), encodeOk()})
    wire.insert(wire.end(), m.begin(), m.end());
  MemorySource in(wire.data(), wire.size());
  const DataExpectation none;
  auto m = decodeServerMessage(in, none, 100);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->code, MessageCode::Stopped);
  EXPECT_EQ(m->line, -5);
  EXPECT_EQ(m->text, "FB1");
  m = decodeServerMessage(in, none, 100);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->code, MessageCode::Message);
  EXPECT_EQ(m->text, "hello");
  EXPECT_EQ(decodeServerMessage(in, none, 100)->code, MessageCode::Terminated);
  EXPECT_EQ(decodeServerMessage(in, none, 100)->code, MessageCode::Ok);
  // A source that ends between two messages gives an empty result, not an exception.
  EXPECT_FALSE(decodeServerMessage(in, none, 100));
}

TEST(DebuggerProtocolTest, ChangeNoticesAreMessagesThatReadBack) {
  const struct {
    ChangeNotice notice;
    std::string text;
  } cases[] = {
      {{}, "application changed: the program runs the new code"},
      {{ChangeNotice::BreakpointDropped, "Main", 74, "the changed application has no statement there"},
       "application changed: breakpoint at Main line 74 dropped: the changed application has no statement there"},
      {{ChangeNotice::TracepointDropped, "Main.Act", -2, "a: b"},
       "application changed: tracepoint at Main.Act line -2 dropped: a: b"},
      {{ChangeNotice::ProgramGone, "", 0, ""}, "application changed: the program is gone; its debugger closes"},
  };
  // Each notice is turned into text, sent as a message and parsed back. The reason "a: b" contains
  // the separator itself and must still come back whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(changeNoticeText(c.notice), c.text);
    // An ordinary message on the wire, which a tool that knows no notices
    // decodes as any other.
    const Bytes wire = encodeChangeNotice(c.notice);
    EXPECT_EQ(wire, encodeMessage(c.text));
    MemorySource in(wire.data(), wire.size());
    const auto m = decodeServerMessage(in, {}, 1000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->code, MessageCode::Message);
    EXPECT_EQ(parseChangeNotice(m->text), c.notice);
  }
  // Other messages, and notices that do not follow the format, are none.
  for (const std::string text :
       {"hello", "application changed", "application changed: breakpoint at Main line x dropped: r",
        "application changed: breakpoint at  line 3 dropped: r", "application changed: breakpoint at Main line 3",
        "application changed: watchpoint at Main line 3 dropped: r", "application changed: the program runs",
        "Application changed: the program runs the new code"}) {
    SCOPED_TRACE(text);
    // The format is matched exactly: a missing ending, a line that is no number, an empty name, a
    // missing reason, an unknown kind of point and a capital first letter all give no notice.
    EXPECT_FALSE(parseChangeNotice(text));
  }
  // A POU name the text could not carry back is refused.
  for (const std::string& function : {std::string(), std::string("a b"), std::string("a\0b", 3)})
    EXPECT_THROW(changeNoticeText({ChangeNotice::BreakpointDropped, function, 1, "r"}), std::invalid_argument);
}

TEST(DebuggerProtocolTest, ToolReadsDataByItsRequest) {
  // A data message of three bytes, followed by the 103 of the next message, which must be left
  // alone.
  const Bytes memory = bytesOf({15, 0, 1, 2, 103});
  {
    MemorySource in(memory.data(), memory.size());
    auto m = decodeServerMessage(in, {DataExpectation::Memory, 3}, 100);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, bytesOf({0, 1, 2}));
    EXPECT_EQ(in.remaining(), 1u);
  }
  {
    // The same bytes up to the 0 are a call stack of one byte.
    MemorySource in(memory.data(), memory.size());
    auto m = decodeServerMessage(in, {DataExpectation::CallStack, 0}, 100);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, "");
    EXPECT_EQ(in.remaining(), 3u);
  }
  {
    MemorySource in(memory.data(), memory.size());
    // Without an expectation the end of the data cannot be known, so the decoder throws.
    EXPECT_THROW(decodeServerMessage(in, {}, 100), ProtocolError);
  }
  const Bytes unknown = bytesOf({7});
  MemorySource in(unknown.data(), unknown.size());
  EXPECT_THROW(decodeServerMessage(in, {}, 100), ProtocolError);
}

}  // namespace
