#include "ToolCommand.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace kivo::dbg {

namespace {

using vm::debugger::CommandCode;
using vm::debugger::DataExpectation;

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument(what); }

template <class T>
T number(const std::string& word, const char* what) {
  T value{};
  const char* first = word.data();
  const char* last = word.data() + word.size();
  int base = 10;
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    first += 2;
    base = 16;
  }
  const auto [end, ec] = std::from_chars(first, last, value, base);
  if (ec != std::errc() || end != last || first == last)
    fail(std::string("not a valid ") + what + ": " + word);
  return value;
}

std::int32_t opCode(const std::string& op) {
  static const char* const kOps[] = {"==", "!=", ">", "<", ">=", "<="};
  for (int i = 0; i < 6; ++i)
    if (op == kOps[i]) return i;
  fail("unknown operator " + op + " (== != > < >= <=)");
}

struct Words {
  const std::vector<std::string>& w;
  std::size_t at = 1;

  bool more() const { return at < w.size(); }
  const std::string& next(const char* what) {
    if (!more()) fail(std::string("missing ") + what + " after " + w[0]);
    return w[at++];
  }
  void end() const {
    if (more()) fail("unexpected " + w[at] + " in " + w[0]);
  }
};

void condition(Words& words, vm::debugger::Command& c) {
  c.op1 = words.next("first operand");
  c.op = opCode(words.next("operator"));
  c.op2 = words.next("second operand");
}

ToolCommand wire(CommandCode code) {
  ToolCommand t;
  t.kind = ToolCommand::Wire;
  t.command.code = code;
  return t;
}

ToolCommand point(CommandCode code, Words& words) {
  ToolCommand t = wire(code);
  t.expectsOk = true;
  t.command.function = words.next("function");
  t.command.line = number<std::int32_t>(words.next("line"), "line");
  return t;
}

ToolCommand read(CommandCode code, Words& words) {
  ToolCommand t = wire(code);
  if (code == CommandCode::ReadMemory) {
    t.command.address = number<std::uint64_t>(words.next("address"), "address");
    t.dumpBase = t.command.address;
  } else {
    t.command.offset = number<std::uint32_t>(words.next("offset"), "offset");
    t.dumpBase = code == CommandCode::ReadMemoryByOffset ? t.command.offset : 0;
  }
  t.command.length = number<std::uint32_t>(words.next("length"), "length");
  if (t.command.length > kMaxToolRead)
    fail("length above " + std::to_string(kMaxToolRead) + " bytes");
  words.end();
  t.expect = {DataExpectation::Memory, t.command.length};
  return t;
}

}  // namespace

std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n') {
      ++i;
      continue;
    }
    std::string word;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) c = line[i++];
        word.push_back(c);
      }
      if (!closed) fail("unterminated quote");
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '\n')
        word.push_back(line[i++]);
    }
    words.push_back(std::move(word));
  }
  return words;
}

ToolCommand parseToolCommand(const std::string& line) {
  const std::vector<std::string> w = splitWords(line);
  if (w.empty() || w[0][0] == '#') return {};
  Words words{w};
  const std::string& verb = w[0];
  if (verb == "break") {
    ToolCommand t = point(CommandCode::SetBreakpoint, words);
    if (words.more()) {
      if (words.next("if") != "if") fail("expected if after the line of break");
      condition(words, t.command);
    }
    words.end();
    return t;
  }
  if (verb == "trace") {
    ToolCommand t = point(CommandCode::SetTracepoint, words);
    t.command.message = words.next("message template");
    bool every = false;
    while (words.more()) {
      const std::string& word = words.next("every or if");
      if (word == "every") {
        every = true;
        t.command.cycle = number<std::int32_t>(words.next("interval"), "interval in ms");
        if (t.command.cycle < 0) fail("the interval cannot be negative");
      } else if (word == "if") {
        condition(words, t.command);
      } else {
        fail("expected every or if, not " + word);
      }
    }
    if (!every) {
      // Without a rate a tracepoint in a fast task floods the output.
      t.command.cycle = kDefaultTraceMs;
      t.note = "at most every " + std::to_string(kDefaultTraceMs) + " ms (every MS for another rate, every 0 for each pass)";
    }
    return t;
  }
  if (verb == "delete" || verb == "untrace") {
    ToolCommand t = point(verb == "delete" ? CommandCode::RemoveBreakpoint : CommandCode::RemoveTracepoint, words);
    words.end();
    return t;
  }
  if (verb == "set") {
    // set PATH = VALUE: the value is the rest of the line as written, so
    // that a string or a structure literal keeps its blanks.
    ToolCommand t;
    t.kind = ToolCommand::Set;
    const std::size_t verbAt = line.find("set");
    const std::size_t eq = line.find('=', verbAt + 3);
    if (eq == std::string::npos) fail("expected set PATH = VALUE");
    // PATH := VALUE reads as well.
    const std::size_t leftEnd = eq > verbAt + 3 && line[eq - 1] == ':' ? eq - 1 : eq;
    const std::vector<std::string> left = splitWords(line.substr(verbAt + 3, leftEnd - verbAt - 3));
    if (left.size() != 1) fail(left.empty() ? "missing variable path before = in set" : "expected set PATH = VALUE");
    t.path = left[0];
    const std::size_t first = line.find_first_not_of(" \t", eq + 1);
    const std::size_t last = line.find_last_not_of(" \t\r\n");
    if (first == std::string::npos || first > last) fail("missing value after = in set");
    t.value = line.substr(first, last - first + 1);
    return t;
  }
  ToolCommand t;
  if (verb == "print" || verb == "p") {
    t.kind = ToolCommand::Print;
    t.path = words.next("variable path");
  } else if (verb == "display") {
    t.kind = ToolCommand::Display;
    if (words.more()) t.path = words.next("variable path");
  } else if (verb == "undisplay") {
    t.kind = ToolCommand::Undisplay;
    t.number = number<int>(words.next("display number"), "display number");
  } else if (verb == "info") {
    const std::string& what = words.next("locals or breakpoints");
    if (what == "locals") {
      t.kind = ToolCommand::InfoLocals;
    } else if (what == "breakpoints" || what == "break" || what == "b") {
      t.kind = ToolCommand::InfoBreakpoints;
    } else {
      fail("info takes locals or breakpoints, not " + what);
    }
  } else if (verb == "clear" || verb == "cleartrace") {
    t = wire(verb == "clear" ? CommandCode::ClearBreakpoints : CommandCode::ClearTracepoints);
    t.expectsOk = true;
  } else if (verb == "step") {
    t = wire(CommandCode::StepInto);
  } else if (verb == "next") {
    t = wire(CommandCode::StepOver);
  } else if (verb == "continue") {
    t = wire(CommandCode::Continue);
  } else if (verb == "terminate") {
    t = wire(CommandCode::Terminate);
  } else if (verb == "bt") {
    t = wire(CommandCode::GetCallStack);
    t.expect = {DataExpectation::CallStack, 0};
  } else if (verb == "x") {
    return read(CommandCode::ReadMemory, words);
  } else if (verb == "xo") {
    return read(CommandCode::ReadMemoryByOffset, words);
  } else if (verb == "xr") {
    return read(CommandCode::ReadMemoryByRef, words);
  } else if (verb == "wait") {
    t.kind = ToolCommand::WaitStop;
    t.seconds = words.more() ? number<unsigned>(words.next("seconds"), "number of seconds") : 10;
  } else if (verb == "help") {
    t.kind = ToolCommand::Help;
  } else if (verb == "quit") {
    t.kind = ToolCommand::Quit;
  } else {
    fail("unknown command " + verb + " (try help)");
  }
  words.end();
  return t;
}

const char* helpText() {
  return "break FUNC LINE [if OP1 OP OP2]   set a breakpoint (OP: == != > < >= <=)\n"
         "delete FUNC LINE                  remove a breakpoint\n"
         "clear                             remove every breakpoint\n"
         "trace FUNC LINE \"TEMPLATE\" [every MS] [if OP1 OP OP2]\n"
         "                                  set a tracepoint; $PATH in the template shows a value;\n"
         "                                  without every, at most once a second\n"
         "untrace FUNC LINE                 remove a tracepoint\n"
         "cleartrace                        remove every tracepoint\n"
         "step                              step into\n"
         "next                              step over\n"
         "continue                          run on\n"
         "terminate                         run on without stopping again\n"
         "bt                                call stack\n"
         "print PATH, p PATH                a variable's value as a literal (Main.motor, .gTotal,\n"
         "                                  Main.history[3]); needs --unit\n"
         "set PATH = VALUE                  write a variable through remote access (needs --ga)\n"
         "display [PATH]                    print PATH at every stop; without PATH, the list\n"
         "undisplay N                       stop displaying number N\n"
         "info locals                       the variables of the POU the program stands in\n"
         "info breakpoints                  the breakpoints this session set, with their hits\n"
         "x ADDRESS LEN                     read memory at an address\n"
         "xo OFFSET LEN                     read memory at a linear address\n"
         "xr OFFSET LEN                     read memory where the reference at OFFSET points\n"
         "wait [SECONDS]                    wait for the program to stop (default 10)\n"
         "help                              this text\n"
         "quit                              leave\n";
}

std::string hexDump(std::uint64_t base, const std::vector<unsigned char>& bytes) {
  std::string out;
  char buf[32];
  for (std::size_t row = 0; row < bytes.size(); row += 16) {
    std::snprintf(buf, sizeof buf, "%016llx ", static_cast<unsigned long long>(base + row));
    out += buf;
    std::string text;
    for (std::size_t i = row; i < row + 16; ++i) {
      if (i < bytes.size()) {
        std::snprintf(buf, sizeof buf, " %02x", bytes[i]);
        out += buf;
        text.push_back(bytes[i] >= 0x20 && bytes[i] < 0x7f ? static_cast<char>(bytes[i]) : '.');
      } else {
        out += "   ";
      }
    }
    out += "  |" + text + "|\n";
  }
  return out;
}

}  // namespace kivo::dbg
