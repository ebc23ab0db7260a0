// Writes the seed corpus of the dap_framing fuzz target into the directory
// given as the only argument: headers around the longest one taken, bodies
// around the bound, a body that holds a header's end, read whole and in
// small pieces. Real adapter sessions are committed in corpus/.
#include "DapFramingInput.h"

#include "../SeedFiles.h"

#include <kivo/dap/Framing.h>

#include <cstddef>
#include <iostream>
#include <string>
#include <vector>

namespace {

using kivo::fuzz::dap_framing::control;

std::vector<unsigned char> input(unsigned char controlByte, const std::string& stream) {
  std::vector<unsigned char> out{controlByte};
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

/// A message whose header, padded by an extra field, ends `headerEnd`
/// bytes into the stream (the offset of its empty line).
std::string paddedHeader(std::size_t headerEnd) {
  std::string header = "Content-Length: 2\r\nX-Pad: ";
  header.append(headerEnd - header.size(), 'p');
  return header + "\r\n\r\n{}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " DIR\n";
    return 2;
  }
  using kivo::dap::encodeFrame;
  using kivo::dap::kMaxHeaderBytes;
  kivo::fuzz::Seeds seeds;
  for (std::size_t end : {kMaxHeaderBytes - 1, kMaxHeaderBytes, kMaxHeaderBytes + 1}) {
    const std::string name = "header-" + std::to_string(end);
    seeds.push_back({name + "-whole", input(control(0, 7, 0), paddedHeader(end))});
    seeds.push_back({name + "-bytewise", input(control(0, 0, 0), paddedHeader(end))});
    seeds.push_back({name + "-pieces", input(control(0, 3, 1), paddedHeader(end))});
  }
  seeds.push_back({"body-at-bound", input(control(3, 5, 2), encodeFrame(std::string(1000, 'b')) + encodeFrame("{}"))});
  seeds.push_back({"body-over-bound", input(control(3, 5, 2), encodeFrame("{}") + encodeFrame(std::string(1001, 'b')))});
  seeds.push_back({"empty-bodies", input(control(1, 1, 3), encodeFrame("") + encodeFrame("") + "Content-Length: 0\r\n\r\n")});
  seeds.push_back({"header-end-in-body",
                   input(control(0, 2, 4), encodeFrame("{\"text\":\"\r\n\r\nContent-Length: 9\r\n\r\n\"}") + encodeFrame("{}"))});
  return kivo::fuzz::writeSeeds(argv[1], seeds);
}
