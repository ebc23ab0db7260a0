// Uses a little of every installed library through its public headers only.
#include <Pt/DateTime.h>
#include <Pt/Signal.h>
#include <Pt/System/Logger.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include <iostream>
#include <sstream>
#include <string>

int main() {
  Pt::Signal<int> signal;
  int got = 0;
  signal.connect([&](int v) { got = v; });
  signal.send(2451545);
  int y = 0;
  unsigned m = 0, d = 0;
  Pt::jul2greg(static_cast<unsigned>(got), y, m, d);
  if (y != 2000 || m != 1 || d != 1) {
    std::cerr << "unexpected date " << y << '-' << m << '-' << d << '\n';
    return 1;
  }
  // The smallest unit image: header of unit "c" with alignment 8, then
  // five empty sections.
  std::string image("\4\0\0\0\0\0\0\0c\0", 10);
  image += std::string(8, '\0') + std::string("\x08\0\0\0\x08\0\0\0\0\0\1\1\0\0", 14);
  image += std::string(4 * 10, '\0');
  std::istringstream in(image);
  kivo::vm::Unit* unit = kivo::vm::VirtualMachine::load(in, {}, true, true);
  const bool loaded = unit->name() == "c" && unit->align(13) == 16;
  kivo::vm::VirtualMachine::unload(unit);
  if (!loaded) {
    std::cerr << "unexpected unit\n";
    return 1;
  }
  Pt::System::Logger::get("consumer").log(100, "installed package works");
  return 0;
}
