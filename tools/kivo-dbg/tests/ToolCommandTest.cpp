#include "ToolCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kivo::dbg;
using kivo::vm::debugger::Command;
using kivo::vm::debugger::CommandCode;
using kivo::vm::debugger::DataExpectation;

Command cmd(CommandCode code) {
  Command c;
  c.code = code;
  return c;
}

TEST(ToolCommandTest, CommandsMapToTheirWireForm) {
  struct Row {
    const char* line;
    Command command;
    bool ok;
    DataExpectation::Kind data;
  };
  Command brk = cmd(CommandCode::SetBreakpoint);
  brk.function = "Main";
  brk.line = 12;
  Command cond = brk;
  cond.op1 = "Main.x";
  cond.op = 4;
  cond.op2 = "-5";
  Command trace = cmd(CommandCode::SetTracepoint);
  trace.function = "FB1";
  trace.line = 3;
  trace.message = "x=$Main.x \"q\"";
  trace.cycle = 100;
  trace.op1 = "Main.a";
  trace.op = 1;
  trace.op2 = "Main.b";
  Command del = cmd(CommandCode::RemoveBreakpoint);
  del.function = "Main";
  del.line = 12;
  Command untrace = del;
  untrace.code = CommandCode::RemoveTracepoint;
  Command x = cmd(CommandCode::ReadMemory);
  x.address = 0x7fff0010;
  x.length = 16;
  Command xo = cmd(CommandCode::ReadMemoryByOffset);
  xo.offset = 2147483651u;
  xo.length = 2;
  Command xr = cmd(CommandCode::ReadMemoryByRef);
  xr.offset = 8;
  xr.length = 4;
  const Row rows[] = {
      {"break Main 12", brk, true, DataExpectation::None},
      {"  break   Main 12 if Main.x >= -5", cond, true, DataExpectation::None},
      {R"(trace FB1 3 "x=$Main.x \"q\"" every 100 if Main.a != Main.b)", trace, true, DataExpectation::None},
      {"delete Main 12", del, true, DataExpectation::None},
      {"untrace Main 12", untrace, true, DataExpectation::None},
      {"clear", cmd(CommandCode::ClearBreakpoints), true, DataExpectation::None},
      {"cleartrace", cmd(CommandCode::ClearTracepoints), true, DataExpectation::None},
      {"step", cmd(CommandCode::StepInto), false, DataExpectation::None},
      {"next", cmd(CommandCode::StepOver), false, DataExpectation::None},
      {"continue", cmd(CommandCode::Continue), false, DataExpectation::None},
      {"terminate", cmd(CommandCode::Terminate), false, DataExpectation::None},
      {"bt", cmd(CommandCode::GetCallStack), false, DataExpectation::CallStack},
      {"x 0x7fff0010 16", x, false, DataExpectation::Memory},
      {"xo 2147483651 2", xo, false, DataExpectation::Memory},
      {"xr 8 4", xr, false, DataExpectation::Memory},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    const ToolCommand t = parseToolCommand(row.line);
    EXPECT_EQ(t.kind, ToolCommand::Wire);
    EXPECT_EQ(t.command, row.command);
    EXPECT_EQ(t.expectsOk, row.ok);
    EXPECT_EQ(t.expect.kind, row.data);
    if (row.data == DataExpectation::Memory) {
      EXPECT_EQ(t.expect.length, row.command.length);
    }
  }
}

TEST(ToolCommandTest, BadLinesAreRefusedWithAReason) {
  for (const char* line : {"brake Main 1", "break Main", "break Main twelve", "break Main 1 if a", "break Main 1 if a =~ b",
                           "break Main 1 when a == b", "delete Main 1 2", "x 10", "x 10 20000000", "xo -1 4",
                           "trace Main 1", "trace Main 1 \"open", "trace Main 1 t every -5", "continue now",
                           "print", "p a b", "set Main.x 5", "set = 5", "set Main.x =", "set a b = 1", "info",
                           "info frame", "info locals now", "undisplay", "undisplay one", "display a b"}) {
    SCOPED_TRACE(line);
    EXPECT_THROW(parseToolCommand(line), std::invalid_argument);
  }
}

TEST(ToolCommandTest, LocalCommands) {
  EXPECT_EQ(parseToolCommand("").kind, ToolCommand::Empty);
  EXPECT_EQ(parseToolCommand("# a comment").kind, ToolCommand::Empty);
  EXPECT_EQ(parseToolCommand("help").kind, ToolCommand::Help);
  EXPECT_EQ(parseToolCommand("quit").kind, ToolCommand::Quit);
  const ToolCommand wait = parseToolCommand("wait 3");
  EXPECT_EQ(wait.kind, ToolCommand::WaitStop);
  EXPECT_EQ(wait.seconds, 3);
}

TEST(ToolCommandTest, VariableCommandsKeepPathAndValueAsWritten) {
  const struct {
    const char* line;
    ToolCommand::Kind kind;
    const char* path;
    const char* value;
    int number;
  } rows[] = {
      {"print Main.motor", ToolCommand::Print, "Main.motor", "", 0},
      {"p .gTotal", ToolCommand::Print, ".gTotal", "", 0},
      {"set Main.name = 'Pump  1 = on' ", ToolCommand::Set, "Main.name", "'Pump  1 = on'", 0},
      {"set Main.motor=(level := 3, running := TRUE)", ToolCommand::Set, "Main.motor",
       "(level := 3, running := TRUE)", 0},
      {"  set Main.x := -5", ToolCommand::Set, "Main.x", "-5", 0},
      {"display Main.history[2]", ToolCommand::Display, "Main.history[2]", "", 0},
      {"display", ToolCommand::Display, "", "", 0},
      {"undisplay 2", ToolCommand::Undisplay, "", "", 2},
      {"info locals", ToolCommand::InfoLocals, "", "", 0},
      {"info breakpoints", ToolCommand::InfoBreakpoints, "", "", 0},
      {"info b", ToolCommand::InfoBreakpoints, "", "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    const ToolCommand t = parseToolCommand(row.line);
    EXPECT_EQ(t.kind, row.kind);
    EXPECT_EQ(t.path, row.path);
    EXPECT_EQ(t.value, row.value);
    EXPECT_EQ(t.number, row.number);
  }
}

TEST(ToolCommandTest, HexDumpShowsAddressBytesAndText) {
  std::vector<unsigned char> bytes;
  for (int i = 0; i < 18; ++i) bytes.push_back(static_cast<unsigned char>('A' + i));
  bytes[1] = 0;
  EXPECT_EQ(hexDump(0x10, bytes),
            "0000000000000010  41 00 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  |A.CDEFGHIJKLMNOP|\n"
            "0000000000000020  51 52                                            |QR|\n");
  EXPECT_EQ(hexDump(0, {}), "");
}

}  // namespace
