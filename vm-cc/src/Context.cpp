#include <kivo/vm/Context.h>

#include <Pt/System/Mutex.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kivo::vm {

namespace {

// A null base is an empty range whatever size it was given, so that no
// address near zero ever passes the check.
bool inRange(void const* address, void const* base, std::uint64_t size) {
  if (base == nullptr) return false;
  // Unsigned distance: addresses below base wrap to large values.
  const auto distance = reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(base);
  return distance < size;
}

[[noreturn]] [[gnu::noinline]] [[gnu::cold]] void throwAccessViolation(std::string const& function, unsigned line,
                                                                        int code) {
  std::string text = " Function '";
  text += function;
  text += "'  line = ";
  text += std::to_string(line);
  text += " internal code ";
  text += std::to_string(code);
  text += ": error R1030: Memory access violation";
  throw std::runtime_error(text);
}

Pt::System::Mutex* globalMutex(void* lock) { return static_cast<Pt::System::Mutex*>(lock); }

}  // namespace

Context::Context(unsigned char* stack, std::uint64_t stackSize)
    : line_(0),
      prgOut_(nullptr),
      prgOutSize_(0),
      stackPtr_(stack),
      frameBase_(stack),
      stackBase_(stack),
      stackSize_(stackSize),
      global_(nullptr),
      globalSize_(0),
      globalPersist_(nullptr),
      globalPersistSize_(0),
      staticSection_(nullptr),
      staticSectionSize_(0),
      lock_(nullptr),
      drivenTicks_(nullptr) {}

Context::Context(Context const& other) = default;
Context& Context::operator=(Context const& other) = default;
Context::~Context() = default;

void Context::setGlobal(unsigned char* global, std::uint64_t globalSize, unsigned char* globalPersist,
                        std::uint64_t globalPersistSize, void* lock) {
  global_ = global;
  globalSize_ = globalSize;
  globalPersist_ = globalPersist;
  globalPersistSize_ = globalPersistSize;
  lock_ = lock;
}

void Context::initPrgOutput(unsigned char* prgOut, std::uint64_t prgOutSize) {
  prgOut_ = prgOut;
  prgOutSize_ = prgOutSize;
}

void Context::updateStaticData(unsigned char* staticSection, unsigned staticSectionSize) {
  staticSection_ = staticSection;
  staticSectionSize_ = staticSectionSize;
}

void Context::driveTicks(std::atomic<std::int64_t> const* ticks) { drivenTicks_ = ticks; }

void Context::setCurrentFunction(std::string const& name) { currentFunction_ = name; }
std::string const& Context::currentFunction() const { return currentFunction_; }

unsigned char* Context::stackBase() { return stackBase_; }
unsigned char const* Context::stackBase() const { return stackBase_; }
unsigned char* Context::stackPtr() { return stackPtr_; }
unsigned char const* Context::stackPtr() const { return stackPtr_; }
unsigned char* Context::frameBase() { return frameBase_; }
unsigned char const* Context::frameBase() const { return frameBase_; }
void Context::setStackBase(unsigned char* stackBase) { stackBase_ = stackBase; }
void Context::setStackPtr(unsigned char* stackPtr) { stackPtr_ = stackPtr; }
void Context::setFrameBase(unsigned char* frameBase) { frameBase_ = frameBase; }
std::uint64_t Context::stackSize() const { return stackSize_; }

unsigned char* Context::global() { return global_; }
unsigned char const* Context::global() const { return global_; }
unsigned char* Context::globalPersist() { return globalPersist_; }
unsigned char const* Context::globalPersist() const { return globalPersist_; }
unsigned char* Context::staticSection() { return staticSection_; }
unsigned char const* Context::staticSection() const { return staticSection_; }
std::uint64_t Context::globalSize() const { return globalSize_; }
std::uint64_t Context::globalPersistSize() const { return globalPersistSize_; }
unsigned Context::staticSectionSize() const { return staticSectionSize_; }
unsigned char const* Context::prgOut() const { return prgOut_; }
std::uint64_t Context::prgOutSize() const { return prgOutSize_; }

void Context::setLine(std::uint64_t line) { line_ = line; }
std::uint64_t Context::line() const { return line_; }

// Compiled code calls the two as a pair around its global accesses; the
// analysis sees one half at a time, so it does not check them.
void Context::lockGlobal() KIVO_NO_THREAD_SAFETY_ANALYSIS {
  if (lock_ != nullptr) globalMutex(lock_)->lock();
}

void Context::unlockGlobal() KIVO_NO_THREAD_SAFETY_ANALYSIS {
  if (lock_ != nullptr) globalMutex(lock_)->unlock();
}

void* Context::lock() { return lock_; }

void Context::verifyAddress(void const* address, unsigned line, int code) const {
  if (inRange(address, stackBase_, stackSize_) || inRange(address, prgOut_, prgOutSize_) ||
      inRange(address, global_, globalSize_) || inRange(address, globalPersist_, globalPersistSize_) ||
      inRange(address, staticSection_, staticSectionSize_))
    return;
  throwAccessViolation(currentFunction_, line, code);
}

}  // namespace kivo::vm
