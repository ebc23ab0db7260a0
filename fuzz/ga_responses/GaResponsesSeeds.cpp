// Writes the seed corpus of the controller-response fuzz target into the
// directory given as the only argument: streams of response frames as a
// controller running the sample unit sends them, and some that go wrong.
#include "../SeedFiles.h"

#include <kivo/ga/Protocol.h>
#include <kivo/imagegen/ImageWriter.h>
#include <kivo/imagegen/SampleUnit.h>

#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace protocol = kivo::ga::protocol;
using Bytes = std::vector<unsigned char>;
using protocol::Response;

void append(Bytes& stream, const protocol::Frame& frame) { stream.insert(stream.end(), frame.begin(), frame.end()); }

Bytes response(Response code, const Bytes& payload = {}) {
  protocol::Frame frame;
  protocol::encodeResponse(frame, code, payload);
  return frame;
}

// Device information, the program list and the image.
Bytes download(const std::vector<std::string>& programs, const std::string& info = "kivo-run\t0.1.0") {
  Bytes stream;
  protocol::Frame frame;
  protocol::encodeDeviceInfo(frame, info);
  append(stream, frame);
  protocol::encodeProgramList(frame, programs);
  append(stream, frame);
  const std::string image = kivo::imagegen::writeImage(kivo::imagegen::sampleUnit());
  append(stream, response(Response::ImageData, Bytes(image.begin(), image.end())));
  return stream;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " DIR\n";
    return 2;
  }
  kivo::fuzz::Seeds seeds;

  // A whole session answered as kivo-run answers it.
  Bytes session = download({"Main"});
  for (std::uint32_t size : {4u, 1u, 8u, 4u, 16u, 240u, 1u, 4u}) {
    append(session, response(Response::MemoryData, Bytes(size, 0x11)));
    append(session, response(Response::Ok));
  }
  append(session, response(Response::MemoryData2, Bytes(64, 0x22)));
  append(session, response(Response::Ok));
  protocol::Frame status;
  protocol::encodeDeviceStatus(status, 100);
  append(session, status);
  append(session, response(Response::Ok));
  append(session, response(Response::Refused));
  seeds.emplace_back("session", session);

  Bytes refusing = download({"Ghost", "Main"}, "no tab here");
  for (int i = 0; i < 20; ++i) append(refusing, response(Response::Refused));
  seeds.emplace_back("refusing", refusing);

  Bytes odd = download({});
  append(odd, response(static_cast<Response>(200), Bytes{1, 2, 3}));
  append(odd, response(Response::MemoryData, Bytes{1}));
  append(odd, Bytes{102, 0xFF, 0xFF, 0xFF, 0xFF});
  seeds.emplace_back("odd", odd);

  // Download answers to memory requests: they must not replace the download.
  Bytes misplaced = download({"Main"});
  const Bytes again = download({"Main", "Other"});
  misplaced.insert(misplaced.end(), again.begin(), again.end());
  seeds.emplace_back("misplaced", misplaced);

  const Bytes whole = download({"Main"});
  seeds.emplace_back("truncated", Bytes(whole.begin(), whole.begin() + 60));
  seeds.emplace_back("empty", Bytes{});

  return kivo::fuzz::writeSeeds(argv[1], seeds);
}
