// Writes the seed corpus of the request fuzz target into the directory
// given as the only argument: request streams as the client sends them
// for the sample unit, and some that go wrong.
#include "../SeedFiles.h"

#include <kivo/ga/Protocol.h>

#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace protocol = kivo::ga::protocol;
using Bytes = std::vector<unsigned char>;
using protocol::Range;
using protocol::Request;

void append(Bytes& stream, const protocol::Frame& frame) { stream.insert(stream.end(), frame.begin(), frame.end()); }

Bytes plain(Request code) {
  protocol::Frame frame;
  protocol::encodeRequest(frame, code);
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " DIR\n";
    return 2;
  }
  constexpr std::uint32_t kGlobal = protocol::kGlobalSection, kPersistent = protocol::kPersistentSection;
  kivo::fuzz::Seeds seeds;

  Bytes session;
  for (Request r : {Request::RequestDeviceInfo, Request::RequestPrograms, Request::RequestImage}) append(session, plain(r));
  protocol::Frame frame;
  const Bytes data(264, 0x5A);
  for (const Range& r : {Range{kGlobal, 0, 4}, Range{0, 0, 264}, Range{1, 20, 8}, Range{kPersistent, 32, 4}}) {
    protocol::encodeReadMemory(frame, r);
    append(session, frame);
    protocol::encodeWriteMemory(frame, r, data.data());
    append(session, frame);
  }
  const Range block[] = {{kGlobal, 8, 8}, {0, 24, 240}, {1, 0, 1}, {kPersistent + 5, 0, 36}, {0, 264, 0}};
  protocol::encodeReadMemBlock(frame, block);
  append(session, frame);
  const unsigned char* pieces[] = {data.data(), data.data(), data.data(), data.data(), nullptr};
  protocol::encodeWriteMemBlock(frame, block, pieces);
  append(session, frame);
  for (Request r : {Request::StopDevice, Request::RequestStatus, Request::StartDevice}) append(session, plain(r));
  seeds.emplace_back("session", session);

  Bytes refused;
  for (const Range& r : {Range{kGlobal, 36, 8}, Range{2, 0, 1}, Range{0, 0xFFFFFFFFu, 2}}) {
    protocol::encodeReadMemory(frame, r);
    append(refused, frame);
  }
  append(refused, Bytes{42, 0, 0, 0, 0});
  append(refused, Bytes{2, 8, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0});
  seeds.emplace_back("refused", refused);

  seeds.emplace_back("oversized", Bytes{3, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3});
  seeds.emplace_back("partial", Bytes{1, 12, 0, 0, 0, 0xFF, 0xFF});

  return kivo::fuzz::writeSeeds(argv[1], seeds);
}
