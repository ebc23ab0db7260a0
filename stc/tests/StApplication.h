#pragma once

// An ST application for the tests: compiled with the library, its native
// image built with the system compiler into a fresh folder, the unit loaded
// with all declarations, every program bound and a symbol manager attached.
#include "Compile.h"

#include <kivo/stc/Backend.h>
#include <kivo/stc/NativeBuild.h>
#include <kivo/vm/Callable.h>
#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/Symbol.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/ValueText.h>
#include <kivo/vm/DebuggerContext.h>
#include <kivo/vm/VirtualMachine.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace kivo::stc::test {

struct UnitDeleter {
  void operator()(vm::Unit* u) const { vm::VirtualMachine::unload(u); }
};
struct InstanceDeleter {
  void operator()(vm::ProgramInfo* p) const { vm::VirtualMachine::unloadProgram(p); }
};

inline Toolchain testToolchain(bool optimize = false) {
  Toolchain tc;
  tc.cxx = KIVO_TEST_CXX;
  tc.includeDirs = {KIVO_TEST_INCLUDE_SOURCE, KIVO_TEST_INCLUDE_GENERATED};
  tc.libraryDir = KIVO_TEST_VM_CC_DIR;
  tc.optimize = optimize;  // the tests compile many small images without
  return tc;
}

/// A fresh folder under the system's temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("kivo-stc-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

/// Compiles sources into folder as unit `name`; throws with the diagnostics
/// or the C++ compiler's output when that fails.
inline Artifacts buildApplication(const std::vector<std::pair<std::string, std::string>>& files,
                                  const std::filesystem::path& folder, const std::string& name, bool debug,
                                  bool optimize = false) {
  Compiled c = compile(files);
  if (c.diagnostics->hasErrors()) throw std::runtime_error("source errors:\n" + c.printed());
  auto artifacts = Backend::generate(*c.model, *c.sources, *c.diagnostics, {name, debug});
  if (!artifacts) throw std::runtime_error("back-end errors:\n" + c.printed());
  const auto cpp = folder / (name + ".cpp");
  writeText(cpp, artifacts->nativeSource);
  const NativeBuildResult built = NativeBuild::build(testToolchain(optimize), cpp.string(), (folder / artifacts->nativeLib).string());
  if (!built.ok) throw std::runtime_error("the generated C++ does not compile:\n" + built.output);
  writeText(folder / (name + ".kvu"), artifacts->unitImage);
  writeText(folder / (name + ".app.json"), artifacts->manifest);
  return *artifacts;
}

class StApplication {
 public:
  explicit StApplication(const std::string& source, bool debug = true) : StApplication({{"t.st", source}}, debug) {}

  StApplication(const std::vector<std::pair<std::string, std::string>>& files, bool debug, bool optimize = false) {
    buildApplication(files, folder_.path(), "app", debug, optimize);
    const auto image = folder_.path() / "app.kvu";
    std::ifstream in(image, std::ios::binary);
    unit_.reset(vm::VirtualMachine::load(in, {}, true, true));
    unit_->setFile(image.string());
    std::vector<vm::ProgramInfo*> list;
    for (const auto& [name, callable] : unit_->callables()) {
      if (callable->kind() != 2) continue;
      programs_.emplace(name, std::unique_ptr<vm::ProgramInfo, InstanceDeleter>(vm::VirtualMachine::loadProgram(*unit_, name, true)));
      list.push_back(programs_.at(name).get());
    }
    symbols_.attach(*unit_, list);
    for (auto& [name, program] : programs_) {
      auto machine = std::make_unique<vm::VirtualMachine>();
      machine->init(1 << 20, symbols_);
      machines_.emplace(name, std::move(machine));
    }
  }
  ~StApplication() { symbols_.dettach(); }

  /// Runs n cycles of the program; a runtime error passes out.
  void run(const std::string& program, int n) {
    vm::VirtualMachine& m = *machines_.at(program);
    m.begin(*programs_.at(program));
    for (int i = 0; i < n; ++i) m.execute();
  }

  /// The value at path as its IEC literal.
  std::string value(const std::string& path) {
    const vm::Symbol* s = symbols_.find(path);
    if (!s) throw std::runtime_error("no variable " + path);
    std::vector<unsigned char> bytes(s->size());
    if (symbols_.read(*s, bytes.data(), bytes.size(), true, 0) != bytes.size()) throw std::runtime_error("cannot read " + path);
    return vm::ValueText::format(static_cast<int>(s->dataType()), bytes.data(), bytes.size());
  }

  /// Writes the IEC literal into the variable at path.
  void set(const std::string& path, const std::string& literal) {
    const vm::Symbol* s = symbols_.find(path);
    if (!s) throw std::runtime_error("no variable " + path);
    const std::vector<unsigned char> bytes = vm::ValueText::parse(static_cast<int>(s->dataType()), s->size(), literal);
    if (symbols_.write(*s, bytes.data(), bytes.size(), true, 0) != bytes.size()) throw std::runtime_error("cannot write " + path);
  }

  /// From now on the programs' clock (monotonic microseconds) is the one
  /// setClock sets, starting at us.
  void driveClock(std::int64_t us = 0) {
    ticks_.store(us);
    for (auto& [name, machine] : machines_) machine->context()->driveTicks(&ticks_);
  }
  void setClock(std::int64_t us) { ticks_.store(us); }

  vm::VirtualMachine& machine(const std::string& program) { return *machines_.at(program); }
  vm::Unit& unit() { return *unit_; }

 private:
  TempFolder folder_;
  std::unique_ptr<vm::Unit, UnitDeleter> unit_;
  std::map<std::string, std::unique_ptr<vm::ProgramInfo, InstanceDeleter>> programs_;
  vm::SymbolManager symbols_;
  std::atomic<std::int64_t> ticks_{0};  // outlives the machines that read it
  std::map<std::string, std::unique_ptr<vm::VirtualMachine>> machines_;
};

}  // namespace kivo::stc::test
