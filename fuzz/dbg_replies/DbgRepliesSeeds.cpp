// Writes the seed corpus of the dbg_replies fuzz target into the directory
// given as the only argument: sessions of each kind of reply with events
// between them, events alone, a reply that does not fit its command and
// messages cut short.
#include "DbgRepliesInput.h"

#include "../SeedFiles.h"

#include <kivo/vm/debugger/Protocol.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace kivo::vm::debugger;
using Bytes = std::vector<unsigned char>;

/// The choice bytes, then the messages of the server one after the other.
Bytes input(const Bytes& choices, const std::vector<Bytes>& messages) {
  Bytes out{static_cast<unsigned char>(choices.size())};
  out.insert(out.end(), choices.begin(), choices.end());
  for (const Bytes& m : messages) out.insert(out.end(), m.begin(), m.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " DIR\n";
    return 2;
  }
  const Bytes stop = encodeStopped(12, "Main.sub");
  const Bytes message = encodeMessage("counter 7 at 20 ms");
  const Bytes memory = encodeMemory({0, 103, 100, 15});
  const Bytes stack = encodeCallStack("Main;0\nFB1;2\n");
  Bytes cut = stop;
  cut.resize(3);
  const kivo::fuzz::Seeds seeds{
      {"session", input({0, 1, 4, 0}, {encodeOk(), stop, message, stack, memory, message, encodeOk(), encodeTerminated()})},
      {"events", input({}, {stop, message, message, encodeTerminated()})},
      {"memory-lengths", input({2, 3, 5}, {encodeMemory({}), encodeMemory({9}), encodeMemory(Bytes(300, 0xAB))})},
      {"misfit", input({0}, {stop, stack})},
      {"unasked", input({}, {message, encodeOk()})},
      {"cut", input({1}, {message, cut})},
      {"stray-codes", input({0}, {Bytes{7, 255, 15, 101}})},
  };
  return kivo::fuzz::writeSeeds(argv[1], seeds);
}
