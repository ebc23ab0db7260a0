// Uses a little of every installed library through its public headers only.
#include <Pt/DateTime.h>
#include <Pt/Signal.h>
#include <Pt/System/Logger.h>
#include <kivo/host/Controller.h>
#include <kivo/host/ServiceType.h>
#include <kivo/imagegen/ImageWriter.h>
#include <kivo/native/Compiled.h>
#include <kivo/vm/Context.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>
#include <kivo/trans/TransferFunc.h>

#include <iostream>
#include <sstream>
#include <string>

namespace {

// The least a runtime context must provide to be created.
class ConsumerContext : public kivo::vm::Context {
public:
  ConsumerContext() : Context(nullptr, 0) {}
  void message(int, std::string const&) override {}
  void enterFunction(std::string const&, unsigned) override {}
  void updateLine(int) override {}
  void enterCall(std::string const&, int) override {}
  void leaveCall() override {}
  unsigned char* getStaticSection(char const*) override { return nullptr; }
  void* resolveSymbol(std::string const&, std::string const&) override { return nullptr; }
  kivo::vm::Symbol const* firstSymbol() override { return nullptr; }
  kivo::vm::Symbol const* findSymbol(std::string const&) override { return nullptr; }
  std::uint64_t writeSymbol(kivo::vm::Symbol const*, unsigned char const*, unsigned, unsigned) override { return 0; }
  std::uint64_t readSymbol(kivo::vm::Symbol const*, unsigned char*, unsigned, unsigned) override { return 0; }
};

}  // namespace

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
  ConsumerContext context;
  char text[32];
  const std::string formatted(text, context.formatFloat(text, -2.25));
  if (formatted != "-2.25") {
    std::cerr << "unexpected text " << formatted << '\n';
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
  // The installed unit-image writer, read back by the loader.
  kivo::imagegen::UnitSpec spec;
  spec.name = "w";
  spec.align = 8;
  spec.globals.push_back(kivo::imagegen::scalar("g", kivo::vm::DataType::DINT, 4,
                                                kivo::imagegen::globalAddress(0), kivo::vm::Access::Global));
  spec.globalMem = {7, 0, 0, 0};
  std::istringstream written(kivo::imagegen::writeImage(spec));
  unit = kivo::vm::VirtualMachine::load(written, {}, true, true);
  const bool wrote = unit->globalVars().size() == 1 && unit->globalMem().at(0) == 7;
  kivo::vm::VirtualMachine::unload(unit);
  // The header compiled code includes, with its runtime errors.
  std::string division;
  try {
    kivo::native::divide(1, 0, kivo::native::Site{"Main", 3});
  } catch (const std::runtime_error& e) {
    division = e.what();
  }
  if (!wrote || division != "Runtime error R1032: Division by zero in 'Main' line 3") {
    std::cerr << "unexpected writer or compiled-code helper: " << division << '\n';
    return 1;
  }
  const double num[] = {1.0};
  const double den[] = {1.0, 1.0};
  kivo::trans::TransferFunc lag(num, 1, den, 2);
  lag.restart(1.0);
  if (lag.y(1.0) != 0.5 || lag(1.0) != 0.75) {
    std::cerr << "unexpected transfer function output\n";
    return 1;
  }
  kivo::host::ControllerOptions options;
  options.image = "missing.kvu";
  std::ostringstream out, err;
  kivo::host::Controller controller(options, out, err);
  std::string refused;
  try {
    controller.load();
  } catch (const std::exception& e) {
    refused = e.what();
  }
  if (refused.rfind("cannot open image missing.kvu", 0) != 0 || kivo::host::serviceTypes().empty()) {
    std::cerr << "unexpected controller: " << refused << '\n';
    return 1;
  }
  Pt::System::Logger::get("consumer").log(100, "installed package works");
  return 0;
}
