/*
 * Simulates one card channel in a named POSIX shared memory object, so that separate processes can
 * act as its two sides. create, attach and remove each derive the object's name through
 * sharedMemoryName, which also vets device and channel. An instance owns one SharedCard; access to
 * the images and the header goes through its locked(), while range checks run before the lock is
 * taken.
 */
#include <kivo/ethercat/slave/SimulatedCard.h>

#include "SharedCard.h"

#include <sys/mman.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace kivo::ethercat::slave {

// The name works as a system-wide key: device CIFx1 with channel 0 gives /kivo-ecs-CIFx1-0. As
// channel is never negative, the last dash separates the two parts even when the device name
// contains dashes.
std::string SimulatedCard::sharedMemoryName(const std::string& device, int channel) {
  if (device.empty()) throw std::invalid_argument("empty device name");
  for (char c : device) {
    const bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!plain) throw std::invalid_argument("malformed device name \"" + device + "\"");
  }
  if (channel < 0) throw std::invalid_argument("negative channel " + std::to_string(channel));
  return "/kivo-ecs-" + device + "-" + std::to_string(channel);
}

SimulatedCard SimulatedCard::create(const std::string& device, int channel, std::uint32_t inSize,
                                    std::uint32_t outSize) {
  return SimulatedCard(SharedCard::create(sharedMemoryName(device, channel), inSize, outSize));
}

SimulatedCard SimulatedCard::attach(const std::string& device, int channel) {
  return SimulatedCard(
      SharedCard::attach(sharedMemoryName(device, channel), device + " channel " + std::to_string(channel)));
}

bool SimulatedCard::remove(const std::string& device, int channel) {
  // Unlinking takes away only the name; processes that have the object mapped keep it until they
  // unmap it. A name that is already gone is a plain false, so callers can clear leftovers without
  // checking first.
  if (::shm_unlink(sharedMemoryName(device, channel).c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw std::system_error(errno, std::generic_category(), "cannot remove " + device);
}

SimulatedCard::SimulatedCard(std::unique_ptr<SharedCard> card) : card_(std::move(card)) {}
SimulatedCard::SimulatedCard(SimulatedCard&&) noexcept = default;
SimulatedCard& SimulatedCard::operator=(SimulatedCard&&) noexcept = default;
SimulatedCard::~SimulatedCard() = default;

std::uint32_t SimulatedCard::inSize() const { return card_->inSize(); }
std::uint32_t SimulatedCard::outSize() const { return card_->outSize(); }

void SimulatedCard::writeInputs(const void* source, std::uint16_t bits, std::uint32_t bitOffset) {
  checkRange(card_->inSize(), bits, bitOffset, "input");
  // Bit 0 of source lands at bitOffset: 8 bits of 0xa5 at offset 4 turn zeroed bytes into 0x50
  // 0x0a.
  card_->locked([&] { copyBits(static_cast<const unsigned char*>(source), 0, card_->inputs(), bitOffset, bits); });
}

void SimulatedCard::readOutputs(void* dest, std::uint16_t bits, std::uint32_t bitOffset) const {
  checkRange(card_->outSize(), bits, bitOffset, "output");
  card_->locked([&] { copyBits(card_->outputs(), bitOffset, static_cast<unsigned char*>(dest), 0, bits); });
}

std::vector<unsigned char> SimulatedCard::inputs() const {
  return card_->locked([&] { return std::vector<unsigned char>(card_->inputs(), card_->inputs() + card_->inSize()); });
}

std::vector<unsigned char> SimulatedCard::outputs() const {
  return card_->locked(
      [&] { return std::vector<unsigned char>(card_->outputs(), card_->outputs() + card_->outSize()); });
}

SimulatedCard::Status SimulatedCard::status() const {
  // One lock spans all three fields, so they describe the same moment.
  return card_->locked([&] {
    Status status;
    status.openDrivers = card_->header().openDrivers;
    status.running = card_->header().runningDrivers > 0;
    status.config = card_->header().config;
    return status;
  });
}

}  // namespace kivo::ethercat::slave
