#pragma once

#include <cstdint>

namespace kivo::ethercat::slave {
class Driver;
}

namespace zun::kivo::ecs {

/// A station's handle on the slave driver of its card and channel. Stations
/// of one card and channel share one driver, which stays open until the
/// last of them closes it. Host initialise and deinitialise calls only.
class Driver {
public:
  Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  virtual ~Driver();

  /// Shares or opens the driver of card and channel; false when the card
  /// cannot be opened.
  bool open(std::uint32_t card, std::uint32_t channel, std::uint32_t vendor, std::uint32_t product,
            std::uint32_t revision, std::uint32_t serial, std::uint32_t inSize, std::uint32_t outSize);
  bool isOpen() const { return driver_ != nullptr; }
  void start();
  void stop();
  void read(void* destination, std::uint32_t bitOffset, std::uint16_t bitCount);
  void write(const void* source, std::uint32_t bitOffset, std::uint16_t bitCount);
  void close();

private:
  ::kivo::ethercat::slave::Driver* driver_ = nullptr;
};

}  // namespace zun::kivo::ecs
