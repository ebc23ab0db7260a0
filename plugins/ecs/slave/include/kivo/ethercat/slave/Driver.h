#pragma once

#include <kivo/ethercat/slave/Api.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kivo::ethercat::slave {

/// The identity and process data sizes (bytes) a slave channel is opened with.
struct DeviceConfig {
  std::uint32_t vendor = 0;
  std::uint32_t product = 0;
  std::uint32_t revision = 0;
  std::uint32_t inSize = 0;
  std::uint32_t outSize = 0;
  std::uint32_t serial = 0;
};

class SharedCard;

/// One channel of a slave interface card. This implementation drives a
/// simulated card whose process images live in shared memory (see
/// SimulatedCard), so that another process can play the bus master.
/// Inputs are what the master sends to the slave; outputs what the slave
/// sends back. Bits count from bit 0 of byte 0, least significant first.
/// One thread at a time per object; several objects may open one channel.
class KIVO_ETHERCAT_SLAVE_API Driver {
public:
  Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  virtual ~Driver();

  /// Opens channel of device (such as "CIFx0"). Throws std::runtime_error when
  /// no such card channel exists or its images are smaller than the config
  /// asks, std::invalid_argument for a malformed name or negative channel,
  /// std::logic_error when already open.
  void open(const std::string& device, int channel, const DeviceConfig& config);
  void start();
  void stop();
  /// Copies bits from bitOffset of the input image to dest (from its bit 0);
  /// returns the number of bits. Throws std::out_of_range beyond the image,
  /// std::logic_error when not open.
  std::uint64_t read(void* dest, std::uint16_t bits, std::uint32_t bitOffset);
  /// Copies bits from source (from its bit 0) to bitOffset of the output image.
  std::uint64_t write(const void* source, std::uint16_t bits, std::uint32_t bitOffset);
  /// Releases the channel; nothing when not open.
  void close();
  bool isOpen() const { return card_ != nullptr; }

private:
  std::unique_ptr<SharedCard> card_;
  bool running_ = false;
};

}  // namespace kivo::ethercat::slave
