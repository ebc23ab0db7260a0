#pragma once

#include <kivo/vm/DebuggerContext.h>

#include <Pt/Signal.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivo::vm {

class ProgramInfo;
class ProgramInfoImpl;

// The state of one virtual machine: its stack memory, the context over it
// and the selected program instance.
class VirtualMachineImpl {
public:
  std::unique_ptr<DebuggerContext> context;  // null before init
  std::vector<unsigned char> memory;         // the stack the program runs in
  Pt::Signal<std::string> messageEvent;
  std::uint64_t memorySize = 0;
  ProgramInfo* program = nullptr;       // not owned
  ProgramInfoImpl* instance = nullptr;  // the same, when it is one of ours
};

}  // namespace kivo::vm
