// Cuts the input stream into messages twice, once as one read and once in
// reads of pseudo-random lengths, and requires the same outcome: the same
// bodies in the same order, the same refusal, the same bytes left over.
// Every body taken must respect the reader's bound and come back unchanged
// when framed again and read in the same reads.
#include "DapFramingInput.h"

#include <kivo/dap/Framing.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kivo::dap::encodeFrame;
using kivo::dap::FrameReader;
using kivo::dap::FramingError;
using namespace kivo::fuzz::dap_framing;

void check(bool condition) {
  if (!condition) std::abort();
}

struct Outcome {
  std::vector<std::string> bodies;
  bool refused = false;
  std::size_t pending = 0;

  bool operator==(const Outcome&) const = default;
};

/// Lengths of successive reads, from 1 to `longest` bytes.
class Reads {
public:
  Reads(std::size_t longest, std::uint32_t seed) : longest_(longest), state_(0x9E3779B9u ^ (seed * 0x85EBCA6Bu)) {}

  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return 1 + state_ % longest_;
  }

private:
  std::size_t longest_;
  std::uint32_t state_;
};

/// Feeds the stream in reads from `reads` (all of it at once without),
/// taking every complete message after each read, as the adapter does; a
/// refusal ends the reading.
Outcome readAll(std::string_view stream, std::size_t bound, Reads* reads) {
  Outcome out;
  FrameReader reader(bound);
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::size_t n = reads ? std::min(reads->next(), stream.size() - at) : stream.size();
    reader.feed(stream.substr(at, n));
    at += n;
    try {
      while (auto body = reader.next()) out.bodies.push_back(std::move(*body));
    } catch (const FramingError&) {
      out.refused = true;
      return out;
    }
  }
  out.pending = reader.pending();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t bound = kBodyBounds[data[0] & 3];
  const std::size_t longest = kLongestReads[(data[0] >> 2) & 7];
  const std::uint32_t seed = data[0] >> 5;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  const Outcome whole = readAll(stream, bound, nullptr);
  Reads reads(longest, seed);
  const Outcome pieces = readAll(stream, bound, &reads);
  check(pieces == whole);
  check(whole.pending <= stream.size());

  std::string again;
  for (const std::string& body : whole.bodies) {
    check(body.size() <= bound);
    again += encodeFrame(body);
  }
  Reads readsAgain(longest, seed + 1);
  const Outcome reframed = readAll(again, bound, &readsAgain);
  check(!reframed.refused && reframed.pending == 0 && reframed.bodies == whole.bodies);
  return 0;
}
