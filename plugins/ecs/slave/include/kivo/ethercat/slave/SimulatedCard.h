#pragma once

#include <kivo/ethercat/slave/Api.h>
#include <kivo/ethercat/slave/Driver.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivo::ethercat::slave {

/// The bus side of a simulated card channel: creates or removes the shared
/// memory that Driver opens, writes the input image and reads the output
/// image. The shared memory is named "/kivo-ecs-<device>-<channel>" and is
/// only accessible to the creating user. Safe to use from another process
/// while a Driver runs; one thread at a time per object.
class KIVO_ETHERCAT_SLAVE_API SimulatedCard {
public:
  /// Creates the channel with images of these sizes (bytes), all bits 0.
  /// Throws std::runtime_error if it exists already.
  static SimulatedCard create(const std::string& device, int channel, std::uint32_t inSize, std::uint32_t outSize);
  /// Attaches to an existing channel; throws std::runtime_error if there is none.
  static SimulatedCard attach(const std::string& device, int channel);
  /// Removes the channel's name; drivers that have it open keep their mapping.
  /// False if there was none.
  static bool remove(const std::string& device, int channel);
  /// "/kivo-ecs-<device>-<channel>"; throws std::invalid_argument for a
  /// device name other than letters, digits, '_' and '-', or a negative channel.
  static std::string sharedMemoryName(const std::string& device, int channel);

  SimulatedCard(SimulatedCard&&) noexcept;
  SimulatedCard& operator=(SimulatedCard&&) noexcept;
  ~SimulatedCard();

  std::uint32_t inSize() const;
  std::uint32_t outSize() const;
  void writeInputs(const void* source, std::uint16_t bits, std::uint32_t bitOffset);
  void readOutputs(void* dest, std::uint16_t bits, std::uint32_t bitOffset) const;
  std::vector<unsigned char> inputs() const;
  std::vector<unsigned char> outputs() const;

  /// What the drivers of this channel last did.
  struct Status {
    std::uint32_t openDrivers = 0;
    bool running = false;
    DeviceConfig config;  // of the last open
  };
  Status status() const;

private:
  explicit SimulatedCard(std::unique_ptr<SharedCard> card);
  std::unique_ptr<SharedCard> card_;
};

}  // namespace kivo::ethercat::slave
