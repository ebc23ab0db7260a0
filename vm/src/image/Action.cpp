#include <kivo/vm/Action.h>

#include <utility>

namespace kivo::vm {

Action::Action(std::string name) : Callable(std::move(name), kAction) {}

Action::~Action() = default;

}  // namespace kivo::vm
