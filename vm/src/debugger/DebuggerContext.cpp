#include <kivo/vm/DebuggerContext.h>

#include "debugger/ConditionEvaluator.h"

#include <Pt/System/Condition.h>
#include <Pt/System/Mutex.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <utility>

namespace kivo::vm {

namespace {

// Equal texts, compared inline: on the hook's path a library call for a few
// bytes costs as much as the rest of the lookup.
[[gnu::always_inline]] inline bool sameText(const std::string& a, const std::string& b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, q + i, 8);
    if (x != y) return false;
  }
  for (; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

// Where the points of each POU are in the two lists, so that the line hook
// finds the candidates of the current function without walking the lists.
// The hook sees the same function many times in a row: the last one looked
// up is remembered with its entry. Rebuilt whenever a list changes.
class PointIndex {
public:
  struct Entry {
    std::vector<std::size_t> breakpoints;  // positions, in list order
    std::vector<std::size_t> tracepoints;
  };

  void rebuild(const std::vector<BreakPoint>& breakpoints, const std::vector<TracePoint>& tracepoints) {
    byFunction_.clear();
    for (std::size_t i = 0; i < breakpoints.size(); ++i) byFunction_[breakpoints[i].funcName()].breakpoints.push_back(i);
    for (std::size_t i = 0; i < tracepoints.size(); ++i) byFunction_[tracepoints[i].funcName()].tracepoints.push_back(i);
    lastValid_ = false;
  }

  /// The points of that function, or null when it has none.
  [[gnu::always_inline]] const Entry* find(const std::string& function) {
    if (lastValid_ && sameText(function, lastFunction_)) return last_;
    return lookUp(function);
  }

private:
  [[gnu::noinline]] const Entry* lookUp(const std::string& function) {
    const auto found = byFunction_.find(function);
    last_ = found == byFunction_.end() ? nullptr : &found->second;
    lastFunction_ = function;
    lastValid_ = true;
    return last_;
  }

  std::map<std::string, Entry> byFunction_;
  std::string lastFunction_;
  bool lastValid_ = false;
  const Entry* last_ = nullptr;
};

// The first point of the list among the candidates that is on line.
template <class Point>
Point* firstOnLine(std::vector<Point>& points, const std::vector<std::size_t>& candidates, int line) {
  for (std::size_t i : candidates)
    if (points[i].line() == line) return &points[i];
  return nullptr;
}

template <class Point>
void removeFirst(std::vector<Point>& points, const std::string& function, int line) {
  for (auto it = points.begin(); it != points.end(); ++it) {
    if (it->funcName() == function && it->line() == line) {
      points.erase(it);
      return;
    }
  }
}

// The call stack. The program thread pushes and pops an entry at every call
// of a debug unit, so that costs a few stores and no lock: an entry is the
// callee's name, made once per distinct name and kept for the life of the
// context, and the caller's line; the "name;line" texts are made only when
// the debugger asks. The debugger thread copies the entries under the
// context's lock and a sequence count, which is odd while the program thread
// changes the stack and moves on after each change: a copy that saw the
// count move is taken again. Only the program thread writes; the entry
// array grows under the lock, so that a copy never reads a freed one.
class CallStack {
public:
  /// Program thread.
  [[gnu::always_inline]] void push(const std::string& name, int number, Pt::System::Mutex& lock) {
    const std::string* text = intern(name);
    const std::size_t n = depth_.load(std::memory_order_relaxed);
    if (n == capacity_) grow(lock);
    beginChange();
    entries_[n].name.store(text, std::memory_order_release);
    entries_[n].number.store(number, std::memory_order_release);
    depth_.store(n + 1, std::memory_order_release);
    endChange();
  }

  /// Program thread; nothing on an empty stack.
  [[gnu::always_inline]] void pop() {
    const std::size_t n = depth_.load(std::memory_order_relaxed);
    if (n == 0) return;
    beginChange();
    depth_.store(n - 1, std::memory_order_release);
    endChange();
  }

  /// Program thread.
  void clear() {
    beginChange();
    depth_.store(0, std::memory_order_release);
    endChange();
  }

  /// The number of entries; exact on the program thread.
  std::size_t depth() const { return depth_.load(std::memory_order_acquire); }

  /// A consistent copy of the entries as texts; with the lock held.
  std::vector<std::string> texts() const {
    std::vector<std::pair<const std::string*, int>> copy;
    for (unsigned attempt = 0;; ++attempt) {
      const std::uint64_t before = sequence_.load(std::memory_order_acquire);
      if ((before & 1U) == 0) {
        // Acquiring loads: the count read after them is no older than
        // the change whose values they saw.
        const std::size_t n = depth_.load(std::memory_order_acquire);
        copy.clear();
        for (std::size_t i = 0; i < n; ++i)
          copy.emplace_back(entries_[i].name.load(std::memory_order_acquire),
                            entries_[i].number.load(std::memory_order_acquire));
        if (sequence_.load(std::memory_order_relaxed) == before) break;
      }
      if (attempt % 64 == 63) std::this_thread::yield();
    }
    std::vector<std::string> out;
    out.reserve(copy.size());
    for (const auto& [name, number] : copy) out.push_back(*name + ';' + std::to_string(number));
    return out;
  }

private:
  struct Entry {
    std::atomic<const std::string*> name{nullptr};
    std::atomic<int> number{0};
  };

  // The stores of a change release, so that a copy that sees one of its
  // values also sees the odd count before it.
  void beginChange() { sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  void endChange() { sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  // The kept text equal to name. The same few names come again and again,
  // mostly as the same text objects: the last one seen at each of a few
  // addresses is remembered (and compared, as a new text may reuse an old
  // address).
  [[gnu::always_inline]] const std::string* intern(const std::string& name) {
    const auto slot = (reinterpret_cast<std::uintptr_t>(&name) >> 4) % recent_.size();
    const Recent& r = recent_[slot];
    if (r.key == &name && sameText(*r.text, name)) return r.text;
    return internSlow(name, slot);
  }

  [[gnu::noinline]] const std::string* internSlow(const std::string& name, std::size_t slot) {
    const std::string* text = &*names_.insert(name).first;
    recent_[slot] = Recent{&name, text};
    return text;
  }

  [[gnu::noinline]] void grow(Pt::System::Mutex& lock) {
    const std::size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
    auto entries = std::make_unique<Entry[]>(capacity);
    for (std::size_t i = 0; i < capacity_; ++i) {
      entries[i].name.store(entries_[i].name.load(std::memory_order_relaxed), std::memory_order_relaxed);
      entries[i].number.store(entries_[i].number.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    Pt::System::MutexLock guard(lock);
    entries_ = std::move(entries);
    capacity_ = capacity;
  }

  struct Recent {
    const std::string* key = nullptr;   // the text object seen
    const std::string* text = nullptr;  // its kept equal, in names_
  };

  std::unique_ptr<Entry[]> entries_;  // written under the lock, by the program thread only
  std::size_t capacity_ = 0;
  std::atomic<std::size_t> depth_{0};
  std::atomic<std::uint64_t> sequence_{0};
  std::set<std::string> names_;  // program thread only; never shrinks
  std::array<Recent, 16> recent_{};
};

}  // namespace

class DebuggerContextImpl {
public:
  Pt::System::Condition wake;
  Pt::Signal<int, std::string> lineUpdated;
  Pt::Signal<BreakPoint> breakPointReached;
  Pt::Signal<> terminated;
  Pt::Signal<std::string> traced;

  mutable Pt::System::Mutex lock;
  int mode KIVO_GUARDED_BY(lock) = DebuggerContext::kRun;
  std::vector<BreakPoint> breakpoints KIVO_GUARDED_BY(lock);  // in insertion order
  std::vector<TracePoint> tracepoints KIVO_GUARDED_BY(lock);  // in insertion order
  PointIndex index KIVO_GUARDED_BY(lock);
  CallStack callStack;
  // The call depth at which stepping over stops: set and read on the program
  // thread only (at a stop, at a return and at the start of a cycle).
  std::uint64_t stopDepth = 0;
  bool stopped KIVO_GUARDED_BY(lock) = false;
  std::uint64_t wakeCount KIVO_GUARDED_BY(lock) = 0;  // counts wake-ups

  // False while the hook has nothing to do: run mode without points, or
  // terminate mode. Written under lock, read by the hook without it.
  std::atomic<bool> active{false};

  ConditionEvaluator conditions;  // program thread only
  // The context's current-function member, whose address never changes:
  // read through it, the hook saves a call into the runtime library.
  const std::string* currentFunction = nullptr;

  // After a change of the lists.
  void refresh() KIVO_REQUIRES(lock) {
    index.rebuild(breakpoints, tracepoints);
    updateActive();
  }

  // After a change of the lists or the mode.
  void updateActive() KIVO_REQUIRES(lock) {
    const bool stepping = mode == DebuggerContext::kStepOver || mode == DebuggerContext::kStepInto;
    const bool points = mode == DebuggerContext::kRun && (!breakpoints.empty() || !tracepoints.empty());
    active.store(stepping || points, std::memory_order_release);
  }

  // The line hook past its fast path, with the lock held through guard;
  // points are those of the current function in run mode.
  [[gnu::noinline]] void reportLine(DebuggerContext& context, int line, Pt::System::MutexLock& guard,
                                    const PointIndex::Entry* points) KIVO_REQUIRES(lock) {
    const std::uint64_t depth = callStack.depth();
    switch (mode) {
      case DebuggerContext::kTerminate:
        return;
      case DebuggerContext::kStepInto:
        stopDepth = depth;
        [[fallthrough]];
      case DebuggerContext::kStepOver:
        if (depth != stopDepth) return;
        lineUpdated.send(line, context.currentFunction());
        waitForWake(guard);
        return;
      default:
        break;
    }
    if (const BreakPoint* bp = firstOnLine(breakpoints, points->breakpoints, line);
        bp != nullptr && conditions.holds(*bp, context)) {
      stopDepth = depth;
      const BreakPoint reached = *bp;
      breakPointReached.send(reached);
      waitForWake(guard);
      // The lists may have changed while the program waited.
      points = index.find(context.currentFunction());
      if (points == nullptr) return;
    }
    if (TracePoint* tp = firstOnLine(tracepoints, points->tracepoints, line);
        tp != nullptr && tp->update() && conditions.holds(*tp, context)) {
      const std::string text = tp->getMessage(context);
      context.message(500, text);
      traced.send(text);
    }
  }

  void setMode(int newMode) {
    Pt::System::MutexLock guard(lock);
    mode = newMode;
    updateActive();
    ++wakeCount;
    wake.signal();
  }

  // Waits with the lock held (through guard) until a mode operation wakes it.
  void waitForWake(Pt::System::MutexLock& guard) KIVO_REQUIRES(lock) {
    const std::uint64_t seen = wakeCount;
    stopped = true;
    try {
      while (wakeCount == seen) wake.wait(guard);
    } catch (...) {
      stopped = false;
      throw;
    }
    stopped = false;
  }
};

DebuggerContext::DebuggerContext(unsigned char* stack, std::uint64_t stackSize)
    : VMContext(stack, stackSize), impl_(new DebuggerContextImpl) {
  impl_->currentFunction = &currentFunction();
}

DebuggerContext::~DebuggerContext() { delete impl_; }

void DebuggerContext::updateLine(int line) {
  DebuggerContextImpl& d = *impl_;
  if (!d.active.load(std::memory_order_acquire)) return;
  Pt::System::MutexLock guard(d.lock);
  // Run mode with no point in this function is the common case: kept short.
  const PointIndex::Entry* points = nullptr;
  if (d.mode == kRun) {
    points = d.index.find(*d.currentFunction);
    if (points == nullptr) return;
  }
  d.reportLine(*this, line, guard, points);
}

void DebuggerContext::enterCall(const std::string& name, int number) {
  impl_->callStack.push(name, number, impl_->lock);
}

void DebuggerContext::leaveCall() {
  DebuggerContextImpl& d = *impl_;
  const std::size_t depth = d.callStack.depth();
  if (depth == 0) return;
  if (depth == d.stopDepth) d.stopDepth = depth - 1;
  d.callStack.pop();
}

void DebuggerContext::setBreakpoint(const BreakPoint& breakpoint) {
  Pt::System::MutexLock guard(impl_->lock);
  impl_->breakpoints.push_back(breakpoint);
  impl_->refresh();
}

void DebuggerContext::removeBreakpoint(const std::string& function, int line) {
  Pt::System::MutexLock guard(impl_->lock);
  removeFirst(impl_->breakpoints, function, line);
  impl_->refresh();
}

void DebuggerContext::clearBreakpoints() {
  Pt::System::MutexLock guard(impl_->lock);
  impl_->breakpoints.clear();
  impl_->refresh();
}

void DebuggerContext::setTracepoint(const TracePoint& tracepoint) {
  Pt::System::MutexLock guard(impl_->lock);
  impl_->tracepoints.push_back(tracepoint);
  impl_->tracepoints.back().init(*this);
  impl_->refresh();
}

void DebuggerContext::removeTracepoint(const std::string& function, int line) {
  Pt::System::MutexLock guard(impl_->lock);
  removeFirst(impl_->tracepoints, function, line);
  impl_->refresh();
}

void DebuggerContext::clearTracepoints() {
  Pt::System::MutexLock guard(impl_->lock);
  impl_->tracepoints.clear();
  impl_->refresh();
}

void DebuggerContext::continueExecution() { impl_->setMode(kRun); }
void DebuggerContext::terminate() { impl_->setMode(kTerminate); }
void DebuggerContext::stepOver() { impl_->setMode(kStepOver); }
void DebuggerContext::stepInto() { impl_->setMode(kStepInto); }

std::vector<std::string> DebuggerContext::callStack() const {
  Pt::System::MutexLock guard(impl_->lock);
  return impl_->callStack.texts();
}

std::size_t DebuggerContext::callDepth() const { return impl_->callStack.depth(); }

std::vector<BreakPoint> DebuggerContext::breakpoints() const {
  Pt::System::MutexLock guard(impl_->lock);
  return impl_->breakpoints;
}

void DebuggerContext::resolveAgain() {
  Pt::System::MutexLock guard(impl_->lock);
  for (auto& tracepoint : impl_->tracepoints) tracepoint.init(*this);
  // The conditions forget their symbols at the start of the next cycle.
}

std::vector<TracePoint> DebuggerContext::tracepoints() const {
  Pt::System::MutexLock guard(impl_->lock);
  return impl_->tracepoints;
}

int DebuggerContext::mode() const {
  Pt::System::MutexLock guard(impl_->lock);
  return impl_->mode;
}

bool DebuggerContext::isStopped() const {
  Pt::System::MutexLock guard(impl_->lock);
  return impl_->stopped;
}

Pt::System::Mutex& DebuggerContext::mutex() const { return impl_->lock; }

void DebuggerContext::beginCycle() {
  impl_->stopDepth = 1;
  impl_->conditions.clear();
}

void DebuggerContext::endCycle() { impl_->conditions.clear(); }

void DebuggerContext::resetCallStack() { impl_->callStack.clear(); }

Pt::Signal<int, std::string>& DebuggerContext::lineUpdated() { return impl_->lineUpdated; }
Pt::Signal<BreakPoint>& DebuggerContext::breakPointReached() { return impl_->breakPointReached; }
Pt::Signal<std::string>& DebuggerContext::traced() { return impl_->traced; }
Pt::Signal<>& DebuggerContext::terminated() { return impl_->terminated; }

}  // namespace kivo::vm
