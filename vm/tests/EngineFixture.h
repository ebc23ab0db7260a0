#pragma once

#include <kivo/vm/MessageEvent.h>
#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include "ImageFixture.h"

#include <Pt/System/Application.h>
#include <Pt/System/MainLoop.h>

#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kivo::vm::test {

struct InstanceDeleter {
  void operator()(ProgramInfo* p) const { VirtualMachine::unloadProgram(p); }
};
using InstancePtr = std::unique_ptr<ProgramInfo, InstanceDeleter>;

// The engine test application of testing/native (engine.json and
// EngineImage.cpp): the unit loaded from its file with all declarations,
// the named programs bound to the native image beside it, and a symbol
// manager attached to both.
class EngineApp {
public:
  explicit EngineApp(const std::vector<std::string>& names, bool bind = true) {
    std::ifstream in(KIVO_ENGINE_UNIT, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open the engine test unit");
    unit.reset(VirtualMachine::load(in, {}, true, true));
    unit->setFile(KIVO_ENGINE_UNIT);
    std::vector<ProgramInfo*> list;
    for (const std::string& name : names) {
      InstancePtr p(VirtualMachine::loadProgram(*unit, name, bind));
      list.push_back(p.get());
      programs.emplace(name, std::move(p));
    }
    symbols.attach(*unit, list);
  }
  ~EngineApp() { symbols.dettach(); }

  ProgramInfo& operator[](const std::string& name) { return *programs.at(name); }

  /// Readies the machine to run the named program with memory bytes of stack.
  void select(VirtualMachine& vm, const std::string& name, std::uint64_t memory) {
    vm.init(memory, symbols);
    vm.begin(*programs.at(name));
  }

  UnitPtr unit;
  std::map<std::string, InstancePtr> programs;
  SymbolManager symbols;
};

// Gives the tests the machine's reads for the debugger server.
class TestMachine : public VirtualMachine {
public:
  using VirtualMachine::getCallStack;
  using VirtualMachine::readMemory;
  using VirtualMachine::readMemoryByOffset;
};

// Collects the message events committed to the application's event loop.
class MessageSink {
public:
  MessageSink() {
    drain();  // what earlier tests left behind
    messages_.clear();
    connection_ = loop().eventSignal<MessageEvent>().connect(
        [this](const MessageEvent& e) { messages_.emplace_back(e.level(), e.message()); });
  }
  ~MessageSink() { connection_.close(); }
  MessageSink(const MessageSink&) = delete;
  MessageSink& operator=(const MessageSink&) = delete;

  /// Delivers everything committed so far and returns all messages received.
  const std::vector<std::pair<int, std::string>>& drain() {
    loop().post([] { loop().exit(); });
    loop().run();
    return messages_;
  }

private:
  static Pt::System::MainLoop& loop() { return Pt::System::Application::instance().loop(); }

  std::vector<std::pair<int, std::string>> messages_;
  Pt::Connection connection_;
};

}  // namespace kivo::vm::test
