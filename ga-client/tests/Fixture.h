#pragma once

#include <kivo/gafake/FakeController.h>
#include <kivo/imagegen/ImageWriter.h>
#include <kivo/imagegen/SampleUnit.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivo::ga::client::test {

inline constexpr std::uint32_t kGlobal = 2147483647u;
inline constexpr std::uint32_t kPersistent = 3221225470u;
// The sample unit "Plant" as the client lays it out (alignment 8): globals
// up to byte 40, persistent globals up to 40 (the image carries 36), and
// program Main with start at 0, t1 at 8 and where at 24, 264 bytes.
inline constexpr std::uint32_t kGlobalSize = 40;
inline constexpr std::uint32_t kPersistentSize = 40;
inline constexpr std::uint32_t kMainSize = 264;

/// A simulated controller running the sample unit with the given program
/// list, memories filled with a recognisable pattern.
class SampleController {
public:
  explicit SampleController(std::vector<std::string> programs = {"Main"},
                            gafake::FakeController::Handler wrap = nullptr)
      : simulator(imagegen::writeImage(imagegen::sampleUnit()), programs, "plantctl\t2.5\tbuild 7") {
    simulator.setMemory(kGlobal, pattern(kGlobalSize, 0x10));
    simulator.setMemory(kPersistent, pattern(kPersistentSize, 0x40));
    for (std::uint32_t j = 0; j < programs.size(); ++j) {
      if (programs[j] == "Main") simulator.setMemory(j, pattern(kMainSize, 0x80));
    }
    gafake::FakeController::Handler serve = simulator.handler();
    if (wrap) {
      fault = std::move(wrap);
      serve = [this](const gafake::Request& request) {
        gafake::Reply reply = fault(request);
        return reply.bytes.empty() && reply.after == gafake::Reply::After::Continue ? simulator.handle(request)
                                                                                    : reply;
      };
    }
    controller = std::make_unique<gafake::FakeController>(serve);
  }

  static gafake::Bytes pattern(std::uint32_t size, unsigned char start) {
    gafake::Bytes bytes(size);
    for (std::uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(start + i);
    return bytes;
  }

  std::uint16_t port() const { return controller->port(); }
  std::size_t requests() const { return controller->codes().size(); }

  gafake::Simulator simulator;
  // Consulted first; a reply that sends nothing and goes on lets the
  // simulator answer.
  gafake::FakeController::Handler fault;
  std::unique_ptr<gafake::FakeController> controller;
};

}  // namespace kivo::ga::client::test
