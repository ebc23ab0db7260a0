#include <kivo/ethercat/slave/Driver.h>

#include <kivo/ethercat/slave/SimulatedCard.h>

#include "SharedCard.h"

#include <stdexcept>

namespace kivo::ethercat::slave {

Driver::Driver() = default;

Driver::~Driver() {
  try {
    close();
  } catch (...) {
    // The mapping goes with card_ whatever the lock said.
  }
}

void Driver::open(const std::string& device, int channel, const DeviceConfig& config) {
  if (card_) throw std::logic_error("the driver is open already");
  const std::string what = device + " channel " + std::to_string(channel);
  auto card = SharedCard::attach(SimulatedCard::sharedMemoryName(device, channel), what);
  if (config.inSize > card->inSize() || config.outSize > card->outSize())
    throw std::runtime_error(what + ": the card has " + std::to_string(card->inSize()) + " input and " +
                             std::to_string(card->outSize()) + " output bytes, fewer than configured");
  card->locked([&] {
    ++card->header().openDrivers;
    card->header().config = config;
  });
  card_ = std::move(card);
}

void Driver::start() {
  if (!card_) throw std::logic_error("the driver is not open");
  if (running_) return;
  card_->locked([&] { ++card_->header().runningDrivers; });
  running_ = true;
}

void Driver::stop() {
  if (!card_) throw std::logic_error("the driver is not open");
  if (!running_) return;
  card_->locked([&] { --card_->header().runningDrivers; });
  running_ = false;
}

std::uint64_t Driver::read(void* dest, std::uint16_t bits, std::uint32_t bitOffset) {
  if (!card_) throw std::logic_error("the driver is not open");
  checkRange(card_->inSize(), bits, bitOffset, "input");
  card_->locked([&] { copyBits(card_->inputs(), bitOffset, static_cast<unsigned char*>(dest), 0, bits); });
  return bits;
}

std::uint64_t Driver::write(const void* source, std::uint16_t bits, std::uint32_t bitOffset) {
  if (!card_) throw std::logic_error("the driver is not open");
  checkRange(card_->outSize(), bits, bitOffset, "output");
  card_->locked([&] { copyBits(static_cast<const unsigned char*>(source), 0, card_->outputs(), bitOffset, bits); });
  return bits;
}

void Driver::close() {
  if (!card_) return;
  std::unique_ptr<SharedCard> card = std::move(card_);
  card->locked([&] {
    if (running_) --card->header().runningDrivers;
    --card->header().openDrivers;
  });
  running_ = false;
}

}  // namespace kivo::ethercat::slave
