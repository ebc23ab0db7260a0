#pragma once

#include <kivo/ga/client/Api.h>
#include <kivo/ga/client/KivoGaClient.h>

#include <cstdint>

namespace kivo::ga::client {

/// Where a node's bytes lie in the client's mirror and in the remote
/// application: memory section, offset inside it, size. A plain value.
class KIVO_GA_CLIENT_API MemoryPtr {
public:
  MemoryPtr() = default;
  MemoryPtr(std::uint32_t memorySection, std::uint32_t offset, std::uint32_t size)
      : memorySection_(memorySection), offset_(offset), size_(size) {}
  /// The variable's memory section, linear offset and size.
  MemoryPtr(KivoGaClientTag* client, const KivoGaVariableTag* variable);
  MemoryPtr(const MemoryPtr&) = default;
  MemoryPtr& operator=(const MemoryPtr&) = default;
  virtual ~MemoryPtr();

  std::uint32_t memorySection() const { return memorySection_; }
  std::uint32_t offset() const { return offset_; }
  std::uint32_t size() const { return size_; }

private:
  std::uint32_t memorySection_ = 0;
  std::uint32_t offset_ = 0;
  std::uint32_t size_ = 0;
};

}  // namespace kivo::ga::client
