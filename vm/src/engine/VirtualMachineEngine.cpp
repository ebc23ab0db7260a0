#include <kivo/vm/VirtualMachine.h>

#include <kivo/vm/DebuggerContext.h>
#include <kivo/vm/Program.h>
#include <kivo/vm/Unit.h>

#include "base/LinearAddress.h"
#include "engine/NativeLibraries.h"
#include "image/ProgramInfoImpl.h"
#include "engine/VirtualMachineImpl.h"

#include <Pt/System/Logger.h>
#include <Pt/System/Mutex.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace kivo::vm {

namespace {

using ProgramEntry = void (*)(unsigned char*, Context*);

// The machine's logger exists from the moment the library is loaded, so a
// host finds it by name; the machine itself writes no records to it.
[[gnu::constructor]] void createLogger() { Pt::System::Logger::get("kivo.vm.VirtualMachine"); }

constexpr const char* kNoProgram = "Runtime error R1001: Program not found in this unit";
constexpr const char* kNoMemory = "Runtime error R1007: Not enough memory to run this program";

// Reports a runtime error of the cycle before it is thrown.
template <class Error>
[[noreturn]] void fail(VirtualMachineImpl& m, const char* text) {
  m.messageEvent.send(text);
  if (m.context) m.context->terminated().send();
  throw Error(text);
}

unsigned char* orNull(Unit::Memory& memory) { return memory.empty() ? nullptr : memory.data(); }

// True when [start, start + length) lies inside [base, base + size).
bool within(const unsigned char* base, std::uint64_t size, std::uintptr_t start, std::uint64_t length) {
  if (base == nullptr) return false;
  const auto from = reinterpret_cast<std::uintptr_t>(base);
  if (start < from) return false;
  const std::uint64_t offset = start - from;
  return offset < size && length <= size - offset;
}

}  // namespace

VirtualMachine::VirtualMachine() : impl_(new VirtualMachineImpl) {}

VirtualMachine::~VirtualMachine() { delete impl_; }

void VirtualMachine::init(std::uint64_t memorySize, SymbolManager& manager) {
  impl_->memorySize = memorySize;
  impl_->memory.resize(memorySize, 0);
  auto context = std::make_unique<DebuggerContext>(impl_->memory.data(), memorySize);
  context->setSymbolManager(&manager);
  // The libraries the old context bound stay bound by this machine.
  if (impl_->context) native::moveUser(impl_->context.get(), context.get());
  impl_->context = std::move(context);
}

void VirtualMachine::begin(ProgramInfo& program) {
  impl_->program = &program;
  impl_->instance = dynamic_cast<ProgramInfoImpl*>(&program);
}

void VirtualMachine::switchProgram(ProgramInfo& program, SymbolManager& manager) {
  VirtualMachineImpl& m = *impl_;
  m.program = &program;
  m.instance = dynamic_cast<ProgramInfoImpl*>(&program);
  if (!m.context) return;
  DebuggerContext& context = *m.context;
  {
    Pt::System::MutexLock guard(context.mutex());
    context.setSymbolManager(&manager);
    if (m.instance != nullptr) {
      Unit& unit = m.instance->unit();
      context.setUnit(&unit);
      context.setGlobal(orNull(unit.globalMem()), unit.globalMem().size(), orNull(unit.globalMemPersist()),
                        unit.globalMemPersist().size(), &unit.globalMutex());
      auto& staticBlock = m.instance->staticBlock();
      if (staticBlock.empty())
        context.initPrgOutput(nullptr, 0);
      else
        context.initPrgOutput(staticBlock.data(), staticBlock.size());
      const Program& code = m.instance->program();
      context.setStaticSection(const_cast<Program&>(code).staticSection(), code.staticSectionSize());
    } else {
      context.setUnit(nullptr);
      context.setGlobal(nullptr, 0, nullptr, 0, nullptr);
      context.initPrgOutput(nullptr, 0);
      context.setStaticSection(nullptr, 0);
    }
  }
  context.resolveAgain();
}

void VirtualMachine::execute() {
  VirtualMachineImpl& m = *impl_;
  ProgramInfoImpl* instance = m.instance;
  // An instance that was never bound has no code to run, as if its program
  // were missing.
  if (instance == nullptr || instance->entry() == nullptr) fail<std::logic_error>(m, kNoProgram);
  Program& program = instance->program();
  if (!m.context || m.memorySize <= program.frameSize()) fail<std::runtime_error>(m, kNoMemory);

  DebuggerContext& context = *m.context;
  Unit& unit = instance->unit();
  unsigned char* stack = m.memory.data();
  {
    // The debugger's memory reads look at these under the context's lock
    // (the calls of the cycle take it no more).
    Pt::System::MutexLock guard(context.mutex());
    context.setUnit(&unit);
    context.setStackBase(stack);
    context.setStackPtr(stack);
    context.setFrameBase(stack);
    context.setGlobal(orNull(unit.globalMem()), unit.globalMem().size(), orNull(unit.globalMemPersist()),
                      unit.globalMemPersist().size(), &unit.globalMutex());
    auto& staticBlock = instance->staticBlock();
    if (staticBlock.empty())
      context.initPrgOutput(nullptr, 0);
    else
      context.initPrgOutput(staticBlock.data(), staticBlock.size());
  }
  if (const auto& frame = instance->frame(); !frame.empty()) {
    // The symbol manager writes the image under the instance's lock.
    Pt::System::MutexLock guard(instance->mutex());
    std::memcpy(stack, frame.data(), frame.size());
  }
  {
    Pt::System::MutexLock guard(context.mutex());
    context.setStackPtr(stack + program.frameSize());
    context.setStaticSection(program.staticSection(), program.staticSectionSize());
  }

  // A cycle that ended in an exception left its calls on the stack for the
  // debugger to show; a new cycle starts with none.
  context.resetCallStack();
  const std::string& name = program.name();
  context.setCurrentFunction(name);
  context.enterCall(name, 0);
  reinterpret_cast<ProgramEntry>(instance->entry())(context.frameBase(), &context);
  context.leaveCall();
}

void VirtualMachine::end() {
  VirtualMachineImpl& m = *impl_;
  // A program waiting at a stop would never reach the end of its cycle, and
  // might hold the global lock taken below.
  if (m.context && m.context->isStopped()) m.context->terminate();
  Pt::System::Mutex* lock = nullptr;
  if (m.instance != nullptr) lock = &m.instance->unit().globalMutex();
  else if (m.context) lock = static_cast<Pt::System::Mutex*>(m.context->lock());
  const void* user = m.context.get();
  if (lock == nullptr) {
    native::endUser(user);
    return;
  }
  Pt::System::MutexLock guard(*lock);
  native::endUser(user);
}

Pt::Signal<std::string>& VirtualMachine::messageEvent() { return impl_->messageEvent; }

DebuggerContext* VirtualMachine::context() const { return impl_->context.get(); }

std::vector<unsigned char> VirtualMachine::readMemory(std::uint64_t address, std::uint64_t length) const {
  if (length == 0) return {};
  std::vector<unsigned char> bytes(length, 0);
  const DebuggerContext* c = impl_->context.get();
  if (c == nullptr) return bytes;
  // The regions are the context's, as the program thread last set them; it
  // gives up the lock only where it waits, so a stopped program holds still.
  Pt::System::MutexLock guard(c->mutex());
  const auto start = static_cast<std::uintptr_t>(address);
  const struct {
    const unsigned char* base;
    std::uint64_t size;
  } regions[] = {{c->stackBase(), c->stackSize()},       {c->prgOut(), c->prgOutSize()},
                 {c->global(), c->globalSize()},         {c->globalPersist(), c->globalPersistSize()},
                 {c->staticSection(), c->staticSectionSize()}};
  for (const auto& region : regions) {
    if (!within(region.base, region.size, start, 1)) continue;
    // Limited to the region the address lies in.
    if (within(region.base, region.size, start, length))
      std::memcpy(bytes.data(), reinterpret_cast<const unsigned char*>(start), length);
    return bytes;
  }
  return bytes;
}

std::vector<unsigned char> VirtualMachine::readMemoryByOffset(std::uint32_t address,
                                                              std::uint64_t length) const {
  if (length == 0) return {};
  std::vector<unsigned char> bytes(length, 0);
  const DebuggerContext* c = impl_->context.get();
  if (c == nullptr) return bytes;
  Pt::System::MutexLock guard(c->mutex());
  const unsigned char* base = nullptr;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  if (address::isStack(address)) {
    // Frame-relative, but bounded by the stack memory.
    base = c->stackBase();
    size = c->stackSize();
    offset = reinterpret_cast<std::uintptr_t>(c->frameBase()) - reinterpret_cast<std::uintptr_t>(base) +
             std::uint64_t{address};
  } else if (address::isGlobal(address)) {
    base = c->global();
    size = c->globalSize();
    offset = address - address::kBaseGlobal;
  } else {
    base = c->globalPersist();
    size = c->globalPersistSize();
    offset = address - address::kBaseGlobalPers;
  }
  if (base != nullptr && offset < size && length <= size - offset) std::memcpy(bytes.data(), base + offset, length);
  return bytes;
}

std::string VirtualMachine::getCallStack() const {
  std::string text;
  if (const DebuggerContext* c = impl_->context.get()) {
    for (const std::string& entry : c->callStack()) {
      text += entry;
      text += '\n';
    }
  }
  return text;
}

}  // namespace kivo::vm
