#include <kivo/vm/VMContext.h>

#include <kivo/vm/Callable.h>
#include <kivo/vm/MessageEvent.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/Unit.h>

#include "engine/NativeLibraries.h"

#include <Pt/System/Application.h>
#include <Pt/System/Mutex.h>

#include <algorithm>
#include <stdexcept>

namespace kivo::vm {

namespace {

// The contexts of all programs share the host's symbol manager, and a lookup
// changes its tree and cache: compiled code and breakpoint conditions look
// up on the task threads, tracepoints being set on the debugger thread.
// They take turns.
Pt::System::Mutex& symbolLookupMutex() {
  static Pt::System::Mutex mutex;
  return mutex;
}

Callable& findCallable(Unit* unit, const char* name) {
  if (unit != nullptr && name != nullptr) {
    const auto found = unit->callables().find(name);
    if (found != unit->callables().end()) return *found->second;
  }
  throw std::runtime_error("getStaticSection: function not found");
}

// name equals text, compared inline: the names are a few bytes, and a library
// call for them costs as much as the rest of the lookup. Stops at the first
// difference, so it reads no further into name than its end.
[[gnu::always_inline]] inline bool sameName(const std::string& text, const char* name) {
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i)
    if (text[i] != name[i]) return false;
  return name[n] == '\0';
}

}  // namespace

VMContext::VMContext(unsigned char* stack, std::uint64_t stackSize) : Context(stack, stackSize) {}

// A context that goes without its machine's end no longer holds a library
// back from its cleanup.
VMContext::~VMContext() { native::forgetUser(this); }

void VMContext::message(int level, const std::string& text) {
  if (level == 0) return;
  Pt::System::Application::instance().commitEvent(MessageEvent(level, text));
}

void VMContext::setUnit(Unit* unit) {
  unit_ = unit;
  for (CachedCallable& entry : callables_) entry.key = nullptr;
}

Callable& VMContext::callable(const char* name) {
  const auto slot = (reinterpret_cast<std::uintptr_t>(name) >> 3) % callables_.size();
  const CachedCallable& entry = callables_[slot];
  if (entry.key == name && name != nullptr && sameName(entry.name, name)) return *entry.callable;
  return lookUp(name, slot);
}

Callable& VMContext::lookUp(const char* name, std::size_t slot) {
  Callable& found = findCallable(unit_, name);
  CachedCallable& entry = callables_[slot];
  entry.key = name;
  entry.name = name;
  entry.callable = &found;
  return found;
}

void VMContext::enterFunction(const std::string& name, unsigned staticSectionSize) {
  unsigned char* section = getStaticSection(name.c_str());
  // The address check must not reach past the section the unit holds,
  // whatever size compiled code claims for it.
  if (section != nullptr) staticSectionSize = std::min(staticSectionSize, callable(name.c_str()).staticSectionSize());
  setCurrentFunction(name);
  updateStaticData(section, staticSectionSize);
}

void VMContext::enterCall(const std::string& /*name*/, int /*number*/) {}

void VMContext::leaveCall() {}

unsigned char* VMContext::getStaticSection(const char* name) { return callable(name).staticSection(); }

void* VMContext::resolveSymbol(const std::string& library, const std::string& symbol) {
  return native::resolveSymbol(library, symbol, this);
}

const Symbol* VMContext::firstSymbol() {
  if (symbolManager_ == nullptr) return nullptr;
  Pt::System::MutexLock lock(symbolLookupMutex());
  return symbolManager_->first();
}

const Symbol* VMContext::findSymbol(const std::string& path) {
  if (symbolManager_ == nullptr) return nullptr;
  Pt::System::MutexLock lock(symbolLookupMutex());
  return symbolManager_->find(path);
}

std::uint64_t VMContext::writeSymbol(const Symbol* symbol, const unsigned char* data, unsigned size,
                                     unsigned extraOffset) {
  if (symbolManager_ == nullptr || symbol == nullptr || size == 0) return 0;
  return symbolManager_->write(*symbol, data, size, true, extraOffset);
}

std::uint64_t VMContext::readSymbol(const Symbol* symbol, unsigned char* buffer, unsigned size,
                                    unsigned extraOffset) {
  if (symbolManager_ == nullptr || symbol == nullptr || size == 0) return 0;
  return symbolManager_->read(*symbol, buffer, size, true, extraOffset);
}

}  // namespace kivo::vm
