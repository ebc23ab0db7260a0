#include "SharedCard.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

namespace kivo::ethercat::slave {

static_assert(sizeof(CardHeader) <= SharedCard::kImagesOffset);

namespace {

constexpr char kMagic[8] = {'K', 'I', 'V', 'O', 'E', 'C', 'S', '1'};

std::size_t mappingSize(std::uint32_t inSize, std::uint32_t outSize) {
  return SharedCard::kImagesOffset + std::size_t{inSize} + std::size_t{outSize};
}

[[noreturn]] void systemError(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::unique_ptr<SharedCard> SharedCard::create(const std::string& name, std::uint32_t inSize, std::uint32_t outSize) {
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    if (errno == EEXIST) throw std::runtime_error("the card channel " + name + " exists already");
    systemError("cannot create " + name);
  }
  const std::size_t size = mappingSize(inSize, outSize);
  void* base = MAP_FAILED;
  if (::ftruncate(fd, static_cast<off_t>(size)) == 0)
    base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int error = errno;
  ::close(fd);
  if (base == MAP_FAILED) {
    ::shm_unlink(name.c_str());
    errno = error;
    systemError("cannot map " + name);
  }
  auto* header = new (base) CardHeader{};
  std::memcpy(header->magic, kMagic, sizeof kMagic);
  header->inSize = inSize;
  header->outSize = outSize;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&header->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  header->ready.store(1, std::memory_order_release);
  return std::unique_ptr<SharedCard>(new SharedCard(base, size, inSize, outSize));
}

std::unique_ptr<SharedCard> SharedCard::attach(const std::string& name, const std::string& what) {
  const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
  if (fd < 0) {
    if (errno == ENOENT) throw std::runtime_error(what + ": no such card channel");
    systemError(what);
  }
  struct stat info {};
  void* base = MAP_FAILED;
  if (::fstat(fd, &info) == 0 && static_cast<std::size_t>(info.st_size) >= kImagesOffset)
    base = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) throw std::runtime_error(what + ": not a card channel");
  const auto size = static_cast<std::size_t>(info.st_size);
  auto* header = static_cast<CardHeader*>(base);
  const std::uint32_t inSize = header->inSize;
  const std::uint32_t outSize = header->outSize;
  if (std::memcmp(header->magic, kMagic, sizeof kMagic) != 0 || header->ready.load(std::memory_order_acquire) != 1 ||
      size != mappingSize(inSize, outSize)) {
    ::munmap(base, size);
    throw std::runtime_error(what + ": not a card channel");
  }
  return std::unique_ptr<SharedCard>(new SharedCard(base, size, inSize, outSize));
}

SharedCard::~SharedCard() { ::munmap(base_, size_); }

void SharedCard::lock() {
  const int result = pthread_mutex_lock(&header().mutex);
  // A process that died holding the lock left the images as they were; a
  // bit image has no invariant to repair, so carry on.
  if (result == EOWNERDEAD) pthread_mutex_consistent(&header().mutex);
  else if (result != 0) throw std::system_error(result, std::generic_category(), "cannot lock the card");
}

void SharedCard::unlock() { pthread_mutex_unlock(&header().mutex); }

void copyBits(const unsigned char* src, std::size_t srcBit, unsigned char* dst, std::size_t dstBit, std::size_t count) {
  if (srcBit % 8 == 0 && dstBit % 8 == 0 && count % 8 == 0) {
    std::memmove(dst + dstBit / 8, src + srcBit / 8, count / 8);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t from = srcBit + i;
    const std::size_t to = dstBit + i;
    const auto mask = static_cast<unsigned char>(1u << (to % 8));
    if ((src[from / 8] >> (from % 8)) & 1u)
      dst[to / 8] |= mask;
    else
      dst[to / 8] &= static_cast<unsigned char>(~mask);
  }
}

void checkRange(std::uint32_t size, std::uint16_t bits, std::uint32_t bitOffset, const char* image) {
  if (std::uint64_t{bitOffset} + bits > std::uint64_t{size} * 8)
    throw std::out_of_range(std::string("bits ") + std::to_string(bitOffset) + " to " +
                            std::to_string(std::uint64_t{bitOffset} + bits) + " lie beyond the " + image + " image of " +
                            std::to_string(size) + " bytes");
}

}  // namespace kivo::ethercat::slave
