#pragma once

#include <kivo/ethercat/slave/Driver.h>

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kivo::ethercat::slave {

/// The start of a card channel's shared memory; the input image and then
/// the output image follow at kImagesOffset.
struct CardHeader {
  char magic[8];
  std::atomic<std::uint32_t> ready;  // set by the creator once all is in place
  std::uint32_t inSize;
  std::uint32_t outSize;
  pthread_mutex_t mutex;  // process-shared and robust; guards all below and both images
  std::uint32_t openDrivers;
  std::uint32_t runningDrivers;
  DeviceConfig config;
};

/// A mapping of one card channel. Sizes are copied at mapping time, so
/// bounds never depend on what another process writes later.
class SharedCard {
public:
  static constexpr std::size_t kImagesOffset = 256;

  static std::unique_ptr<SharedCard> create(const std::string& name, std::uint32_t inSize, std::uint32_t outSize);
  /// Throws std::runtime_error with what when there is no valid channel.
  static std::unique_ptr<SharedCard> attach(const std::string& name, const std::string& what);

  SharedCard(const SharedCard&) = delete;
  SharedCard& operator=(const SharedCard&) = delete;
  ~SharedCard();

  std::uint32_t inSize() const { return inSize_; }
  std::uint32_t outSize() const { return outSize_; }
  CardHeader& header() { return *static_cast<CardHeader*>(base_); }
  unsigned char* inputs() { return static_cast<unsigned char*>(base_) + kImagesOffset; }
  unsigned char* outputs() { return inputs() + inSize_; }

  /// Runs f with the card's lock held.
  template <class F>
  auto locked(F&& f) {
    lock();
    struct Unlock {
      SharedCard* card;
      ~Unlock() { card->unlock(); }
    } unlock{this};
    return f();
  }

private:
  SharedCard(void* base, std::size_t size, std::uint32_t inSize, std::uint32_t outSize)
      : base_(base), size_(size), inSize_(inSize), outSize_(outSize) {}
  void lock();
  void unlock();

  void* base_;
  std::size_t size_;
  std::uint32_t inSize_;
  std::uint32_t outSize_;
};

/// Copies count bits, least significant first, from bit srcBit of src to bit
/// dstBit of dst; the other bits of dst stay as they are.
void copyBits(const unsigned char* src, std::size_t srcBit, unsigned char* dst, std::size_t dstBit, std::size_t count);

/// Throws std::out_of_range unless bits from bitOffset lie within size bytes.
void checkRange(std::uint32_t size, std::uint16_t bits, std::uint32_t bitOffset, const char* image);

}  // namespace kivo::ethercat::slave
