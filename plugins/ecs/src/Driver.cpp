/*
 * Lets several stations use one slave driver per card and channel by counting users in a static
 * registry. open either joins an existing entry or creates one, and close drops a user and shuts
 * the driver when none is left. The handle itself keeps only a raw pointer, valid as long as its
 * own use is counted.
 */
#include "Driver.h"

#include <kivo/ethercat/slave/Driver.h>

#include <exception>
#include <map>
#include <memory>
#include <string>

namespace zun::kivo::ecs {

namespace {

struct Shared {
  std::unique_ptr<::kivo::ethercat::slave::Driver> driver;
  unsigned users = 0;
};

// Keyed by card * 2^32 + channel. Touched only from the host's initialise
// and deinitialise calls, which come from one thread.
std::map<std::uint64_t, Shared>& registry() {
  static std::map<std::uint64_t, Shared> drivers;
  return drivers;
}

}  // namespace

Driver::~Driver() {
  try {
    close();
  } catch (...) {
    // A card that cannot be locked any more is released with its mapping.
  }
}

bool Driver::open(std::uint32_t card, std::uint32_t channel, std::uint32_t vendor, std::uint32_t product,
                  std::uint32_t revision, std::uint32_t serial, std::uint32_t inSize, std::uint32_t outSize) {
  close();
  // Widened before the shift, as shifting a 32-bit value by 32 is undefined. Card 1, channel 2
  // gives 4294967298.
  const std::uint64_t key = (std::uint64_t{card} << 32) + channel;
  auto& drivers = registry();
  // The first opener's configuration stays in force; the ids and sizes passed by a later one are
  // not looked at.
  if (auto found = drivers.find(key); found != drivers.end()) {
    ++found->second.users;
    driver_ = found->second.driver.get();
    return true;
  }
  auto driver = std::make_unique<::kivo::ethercat::slave::Driver>();
  ::kivo::ethercat::slave::DeviceConfig config;
  config.vendor = vendor;
  config.product = product;
  config.revision = revision;
  config.inSize = inSize;
  config.outSize = outSize;
  config.serial = serial;
  try {
    driver->open("CIFx" + std::to_string(card), static_cast<int>(channel), config);
  } catch (const std::exception&) {
    return false;
  }
  // Taken before the move below empties the local pointer.
  driver_ = driver.get();
  drivers[key] = Shared{std::move(driver), 1};
  return true;
}

void Driver::start() {
  if (driver_) driver_->start();
}

void Driver::stop() {
  if (driver_) driver_->stop();
}

void Driver::read(void* destination, std::uint32_t bitOffset, std::uint16_t bitCount) {
  // Needs an open driver, unlike start and stop, which do nothing without one. The slave driver
  // takes the count before the offset.
  driver_->read(destination, bitCount, bitOffset);
}

void Driver::write(const void* source, std::uint32_t bitOffset, std::uint16_t bitCount) {
  driver_->write(source, bitCount, bitOffset);
}

void Driver::close() {
  if (!driver_) return;
  auto& drivers = registry();
  for (auto it = drivers.begin(); it != drivers.end(); ++it) {
    if (it->second.driver.get() != driver_) continue;
    if (--it->second.users == 0) {
      // Ownership leaves the registry before the driver is closed, so if close throws, no entry or
      // handle pointer to it remains and the local pointer still frees it.
      std::unique_ptr<::kivo::ethercat::slave::Driver> last = std::move(it->second.driver);
      drivers.erase(it);
      driver_ = nullptr;
      last->close();
    }
    break;
  }
  driver_ = nullptr;
}

}  // namespace zun::kivo::ecs
