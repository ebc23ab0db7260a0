// Writes the seed corpus of the debugger command fuzz target into the
// directory given as the only argument: each command alone, a session of
// several, a half command and stray codes.
#include <kivo/vm/debugger/Protocol.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace kivo::vm::debugger;
using Bytes = std::vector<unsigned char>;

Command make(CommandCode code) {
  Command c;
  c.code = code;
  return c;
}

std::vector<Command> everyCommand() {
  std::vector<Command> all;
  for (int code = 1; code <= 14; ++code) all.push_back(make(static_cast<CommandCode>(code)));
  all[1].line = 12;
  all[1].function = "Main.sub";
  all[1].op1 = "Main.counter";
  all[1].op = 4;
  all[1].op2 = "-5";
  all[2].line = 12;
  all[2].function = "Main";
  all[4].function = "Main";
  all[4].line = 7;
  all[4].message = "counter $Main.counter at $Main.t ms";
  all[4].cycle = 100;
  all[5].line = 7;
  all[5].function = "Main";
  all[11].address = 0x1000;
  all[11].length = 16;
  all[12].offset = 0;
  all[12].length = 4;
  all[12].name = "Main.ref";
  all[13].offset = 2147483647u;
  all[13].length = 8;
  all[13].name = "G.x";
  return all;
}

bool write(const std::string& dir, const std::string& name, const Bytes& bytes) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;
  Bytes session;
  for (const Command& c : everyCommand()) {
    const Bytes bytes = encodeCommand(c);
    ok &= write(dir, "command-" + std::to_string(static_cast<int>(c.code)), bytes);
    session.insert(session.end(), bytes.begin(), bytes.end());
  }
  ok &= write(dir, "session", session);
  const Bytes half(session.begin(), session.begin() + 7);
  ok &= write(dir, "half-command", half);
  ok &= write(dir, "stray-codes", Bytes{0, 15, 100, 255, 9, 0, 10});
  if (!ok) std::cerr << "cannot write the seeds into " << dir << '\n';
  return ok ? 0 : 1;
}
