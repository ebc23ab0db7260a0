#pragma once

#include <kivo/vm/Api.h>
#include <kivo/vm/Callable.h>

#include <string>

namespace kivo::vm {

/// An action (kind 3): only a name; it has no static section. Owned by its
/// unit.
class KIVO_VM_API Action : public Callable {
public:
  explicit Action(std::string name);
  ~Action() override;
};

}  // namespace kivo::vm
