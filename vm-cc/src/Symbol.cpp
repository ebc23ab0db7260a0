#include <kivo/vm/Symbol.h>

namespace kivo::vm {

// Out of line so that the vtable and type information have one home and
// dynamic_cast works across native images and kivo-vm.
Symbol::~Symbol() = default;

}  // namespace kivo::vm
