#pragma once

#include <kivo/vm/Api.h>

#include <cstdint>
#include <string>

namespace kivo::vm {

/// Base of everything a unit keeps in its callables map: programs,
/// functions, function blocks and actions. Owned by its unit; not copyable.
/// Read-only after loading except for the static section, which compiled
/// code of the running program may change.
class KIVO_VM_API Callable {
public:
  static constexpr std::uint32_t kProgram = 2;
  static constexpr std::uint32_t kAction = 3;

  Callable(std::string name, std::uint32_t kind);
  virtual ~Callable();
  Callable(const Callable&) = delete;
  Callable& operator=(const Callable&) = delete;

  /// 2 for a program, 3 for an action; any other value is a function or
  /// function block.
  std::uint32_t kind() const { return kind_; }
  const std::string& name() const { return name_; }

  /// The POU's static section; null for an action or a POU without one.
  virtual unsigned char* staticSection();
  virtual const unsigned char* staticSection() const;
  virtual std::uint32_t staticSectionSize() const;

private:
  std::string name_;
  std::uint32_t kind_;
};

}  // namespace kivo::vm
