#pragma once

#include <kivo/task/Task.h>
#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/Symbol.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include "ImageFixture.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kivo::vm::test {

constexpr unsigned kGlobal = 2147483647u;
constexpr unsigned kPersistent = 3221225470u;

// Alignment 8. Globals gCount (DINT at 0), gLimits {lo, hi: INT} at 4,
// gPos (Point) at 8 of 16 bytes; persistent pTotal (LREAL at 0) and pCodes
// (ARRAY [0..1] OF INT at 8) of 12 bytes. Program Main: counter, flag
// (frame), s {a; inner {x; y}}, m ARRAY [1..3, 1..4] OF INT, pts ARRAY
// [0..2] OF Point, c (FB Counter), u (Point), sinner, and the non-instance
// tmp and hidden. Program Aux: level (frame), cfg {gain; mode: Mode}, big
// ARRAY [1..10000] OF INT.
inline imagegen::UnitSpec plantSpec() {
  using namespace imagegen;
  UnitSpec u;
  u.name = "Plant";
  u.align = 8;
  u.types = {structure("Point", 8, 0,
                       {scalar("x", DataType::DINT, 4, 0), scalar("y", DataType::DINT, 4, 4)}),
             enumeration("Mode", {"Off", "On"}, 4, 0)};
  u.globals = {scalar("gCount", DataType::DINT, 4, globalAddress(0), Access::Global),
               structure("gLimits", 4, globalAddress(4),
                         {scalar("lo", DataType::INT, 2, 0), scalar("hi", DataType::INT, 2, 2)},
                         Access::Global),
               udt("gPos", "Point", 8, globalAddress(8), Access::Global)};
  u.globalMem = Bytes(16, 0);
  u.persistentGlobals = {
      scalar("pTotal", DataType::LREAL, 8, persistentAddress(0), Access::GlobalPersistent),
      array("pCodes", scalar("", DataType::INT, 2, 0), {{0, 1}}, 4, persistentAddress(8),
            Access::GlobalPersistent)};
  u.globalMemPersist = Bytes(12, 0);

  PouSpec counter;
  counter.name = "Counter";
  counter.kind = 1;
  counter.frameSize = 8;
  counter.parameters = {scalar("CU", DataType::BOOL, 1, 0, Access::Input),
                        scalar("Q", DataType::BOOL, 1, 1, Access::Output),
                        scalar("CV", DataType::INT, 2, 2, Access::Local),
                        scalar("tmp", DataType::DINT, 4, 4, Access::Temp)};

  PouSpec main;
  main.name = "Main";
  main.frameSize = 80;
  main.parameters = {
      scalar("counter", DataType::DINT, 4, 0, Access::Output),
      scalar("flag", DataType::BOOL, 1, 8, Access::Input),
      structure("s", 12, 16,
                {scalar("a", DataType::INT, 2, 0),
                 structure("inner", 8, 4,
                           {scalar("x", DataType::DINT, 4, 0), scalar("y", DataType::INT, 2, 4)})}),
      array("m", scalar("", DataType::INT, 2, 0), {{1, 3}, {1, 4}}, 24, 24),
      array("pts", udt("", "Point", 8, 0), {{0, 2}}, 24, 32),
      fbInstance("c", "Counter", 4, 40),
      udt("u", "Point", 8, 48),
      scalar("sinner", DataType::INT, 2, 56),
      scalar("tmp", DataType::DINT, 4, 64, Access::Temp),
      scalar("hidden", DataType::INT, 2, 72, Access::Internal)};

  PouSpec aux;
  aux.name = "Aux";
  aux.frameSize = 24;
  aux.parameters = {scalar("level", DataType::INT, 2, 0, Access::Input),
                    structure("cfg", 8, 8,
                              {scalar("gain", DataType::REAL, 4, 0), udt("mode", "Mode", 4, 4)},
                              Access::Output),
                    array("big", scalar("", DataType::INT, 2, 0), {{1, 10000}}, 20000, 16)};
  u.pous = {counter, main, aux};
  return u;
}

struct InstanceDeleter {
  void operator()(ProgramInfo* p) const { VirtualMachine::unloadProgram(p); }
};
using InstancePtr = std::unique_ptr<ProgramInfo, InstanceDeleter>;

inline InstancePtr loadProgram(Unit& unit, const std::string& name) {
  return InstancePtr(VirtualMachine::loadProgram(unit, name, false));
}

/// The plant unit with instances of Main (section 0) and Aux (section 1)
/// and a manager attached to them. The manager goes first.
struct Plant {
  UnitPtr unit = loadSpec(plantSpec());
  InstancePtr main = loadProgram(*unit, "Main");
  InstancePtr aux = loadProgram(*unit, "Aux");
  SymbolManager manager;

  Plant() { manager.attach(*unit, {main.get(), aux.get()}); }
};

/// A symbol that is only a place in memory, for the region rules.
struct RawSymbol : Symbol {
  RawSymbol(unsigned section, unsigned offset, unsigned size)
      : section_(section), offset_(offset), size_(size) {}
  std::string path() const override { return "raw"; }
  std::string name() const override { return "raw"; }
  unsigned memorySection() const override { return section_; }
  unsigned offset() const override { return offset_; }
  unsigned size() const override { return size_; }
  int dataType() const override { return 13; }
  const Symbol* find(const std::vector<std::string>&, std::size_t,
                     std::map<std::string, const Symbol*>&) const override {
    return nullptr;
  }
  const Symbol* first() const override { return nullptr; }
  const Symbol* next() const override { return nullptr; }
  const Symbol* parent() const override { return nullptr; }

  unsigned section_, offset_, size_;
};

/// A task whose body is a callable; stopped before its members go.
class FunctionTask : public kivo::task::Task {
public:
  FunctionTask(std::uint64_t period, std::function<void()> body)
      : Task(period, false, 0), body_(std::move(body)) {}
  ~FunctionTask() override { stop(); }
  void onExecute() override { body_(); }

private:
  std::function<void()> body_;
};

}  // namespace kivo::vm::test
