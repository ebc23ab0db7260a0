#pragma once

#include <kivo/vm/Api.h>

#include <cstdint>

namespace kivo::vm {

class Variable;

/// Where a symbol's bytes are: a memory section (a program's position in the
/// symbol manager's list, or a global or persistent global section, see
/// VirtualMachine::isBaseGlobal), the byte offset inside it and the size.
/// A plain value; safe to copy and to read from any thread.
class KIVO_VM_API MemoryPtr {
public:
  MemoryPtr() = default;
  MemoryPtr(std::uint32_t memorySection, std::uint32_t offset, std::uint32_t size)
      : memorySection_(memorySection), offset_(offset), size_(size) {}
  /// The variable's memory section, linear offset and size.
  explicit MemoryPtr(const Variable& variable);
  MemoryPtr(const MemoryPtr&) = default;
  MemoryPtr& operator=(const MemoryPtr&) = default;
  virtual ~MemoryPtr();

  std::uint32_t memorySection() const { return memorySection_; }
  std::uint32_t offset() const { return offset_; }
  std::uint32_t size() const { return size_; }

  friend bool operator==(const MemoryPtr& a, const MemoryPtr& b) {
    return a.memorySection_ == b.memorySection_ && a.offset_ == b.offset_ && a.size_ == b.size_;
  }

private:
  std::uint32_t memorySection_ = 0;
  std::uint32_t offset_ = 0;
  std::uint32_t size_ = 0;
};

}  // namespace kivo::vm
