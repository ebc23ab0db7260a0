// Writes the generated part of the seed corpus of the Modbus request fuzz
// target into the directory given as the only argument: a connection's
// worth of requests of each function code the server serves, at mapped and
// unmapped addresses, and requests whose counts lie.
#include "../SeedFiles.h"

#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <vector>

namespace {

/// One Modbus TCP frame: the header (transaction 1, protocol 0, length,
/// unit 1) and the PDU.
std::vector<unsigned char> frame(std::initializer_list<unsigned> pdu) {
  std::vector<unsigned char> out = {0, 1, 0, 0, 0, static_cast<unsigned char>(pdu.size() + 1), 1};
  for (unsigned b : pdu) out.push_back(static_cast<unsigned char>(b));
  return out;
}

std::vector<unsigned char> join(std::initializer_list<std::vector<unsigned char>> frames) {
  std::vector<unsigned char> out;
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " DIR\n";
    return 2;
  }
  const kivo::fuzz::Seeds seeds = {
      {"reads", join({frame({1, 0, 0, 0, 2}), frame({2, 0, 0, 0, 1}), frame({3, 0, 0, 0, 9}),
                      frame({4, 0, 0, 0, 5})})},
      {"writes", join({frame({5, 0, 1, 0xff, 0}), frame({6, 0, 4, 0x12, 0x34}),
                       frame({15, 0, 0, 0, 2, 1, 3}), frame({16, 0, 0, 0, 2, 4, 0, 1, 0, 2})})},
      {"partial", join({frame({16, 0, 1, 0, 2, 4, 0, 1, 0, 2}), frame({6, 0, 8, 0, 1})})},
      {"mask-and-23", join({frame({22, 0, 4, 0xff, 0, 0, 0x0f}),
                            frame({23, 0, 0, 0, 4, 0, 4, 0, 1, 2, 0, 7})})},
      {"unmapped", join({frame({3, 0, 100, 0, 1}), frame({5, 0, 9, 0xff, 0}), frame({4, 0xff, 0xff, 0, 2})})},
      {"lying-counts", join({frame({16, 0, 0, 0, 100, 2, 0, 1}), frame({15, 0, 0, 0x07, 0xd0, 1, 1}),
                             frame({3, 0, 0, 0, 0}), frame({23, 0, 0, 0, 200, 0, 0, 0, 1, 2, 0, 1})})},
      {"other-functions", join({frame({7}), frame({17}), frame({43, 14, 1, 0})})},
  };
  return kivo::fuzz::writeSeeds(argv[1], seeds);
}
