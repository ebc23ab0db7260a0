#pragma once

// A simulated card channel that exists for one test: named after the test
// process so that tests running side by side never share one.

#include <kivo/ethercat/slave/SimulatedCard.h>

#include <unistd.h>

#include <cstdint>
#include <string>

namespace kivo::ethercat::slave::testing {

inline std::uint32_t uniqueCard(std::uint32_t n = 0) { return 100000 + static_cast<std::uint32_t>(::getpid()) * 4 + n; }

class ScopedCard {
public:
  ScopedCard(std::uint32_t card, int channel, std::uint32_t inSize, std::uint32_t outSize)
      : device_("CIFx" + std::to_string(card)), channel_(channel), card_(make(device_, channel, inSize, outSize)) {}
  ~ScopedCard() { SimulatedCard::remove(device_, channel_); }

  SimulatedCard& operator*() { return card_; }
  SimulatedCard* operator->() { return &card_; }

private:
  static SimulatedCard make(const std::string& device, int channel, std::uint32_t inSize, std::uint32_t outSize) {
    SimulatedCard::remove(device, channel);  // left over from a crashed run
    return SimulatedCard::create(device, channel, inSize, outSize);
  }
  std::string device_;
  int channel_;
  SimulatedCard card_;
};

}  // namespace kivo::ethercat::slave::testing
