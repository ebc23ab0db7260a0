#include <kivo/vm/DebuggerContext.h>

#include "engine/ConditionEvaluator.h"

#include <Pt/System/Condition.h>
#include <Pt/System/Mutex.h>

#include <atomic>
#include <map>
#include <utility>

namespace kivo::vm {

namespace {

// The points of one kind with an index by POU: the line hook finds the
// candidates of the current function without walking the whole list, and
// a filter over line numbers answers most misses before any lookup.
template <class Point>
class PointList {
public:
  const std::vector<Point>& all() const { return points_; }

  void add(const Point& point) {
    points_.push_back(point);
    reindex();
  }
  void remove(const std::string& function, int line) {
    for (auto it = points_.begin(); it != points_.end(); ++it) {
      if (it->funcName() == function && it->line() == line) {
        points_.erase(it);
        reindex();
        return;
      }
    }
  }
  void clear() {
    points_.clear();
    reindex();
  }
  bool empty() const { return points_.empty(); }
  Point& back() { return points_.back(); }

  /// The first point of that POU and line, or null.
  Point* find(const std::string& function, int line) {
    if (!lineFilter_[bucket(line)]) return nullptr;
    if (function != lastFunction_ || lastFunctionStale_) {
      const auto found = byFunction_.find(function);
      lastCandidates_ = found == byFunction_.end() ? nullptr : &found->second;
      lastFunction_ = function;
      lastFunctionStale_ = false;
    }
    if (lastCandidates_ == nullptr) return nullptr;
    for (std::size_t i : *lastCandidates_)
      if (points_[i].line() == line) return &points_[i];
    return nullptr;
  }

private:
  static constexpr std::size_t kBuckets = 1024;
  static std::size_t bucket(int line) { return static_cast<unsigned>(line) % kBuckets; }

  void reindex() {
    byFunction_.clear();
    lineFilter_.assign(kBuckets, false);
    for (std::size_t i = 0; i < points_.size(); ++i) {
      byFunction_[points_[i].funcName()].push_back(i);
      lineFilter_[bucket(points_[i].line())] = true;
    }
    lastFunctionStale_ = true;
    lastCandidates_ = nullptr;
  }

  std::vector<Point> points_;  // in insertion order
  std::map<std::string, std::vector<std::size_t>> byFunction_;
  std::vector<bool> lineFilter_ = std::vector<bool>(kBuckets, false);
  // The last function looked up and its candidates: the hook sees the same
  // function many times in a row.
  std::string lastFunction_;
  bool lastFunctionStale_ = true;
  const std::vector<std::size_t>* lastCandidates_ = nullptr;
};

}  // namespace

class DebuggerContextImpl {
public:
  Pt::System::Condition wake;
  Pt::Signal<int, std::string> lineUpdated;
  Pt::Signal<BreakPoint> breakPointReached;
  Pt::Signal<> terminated;

  mutable Pt::System::Mutex lock;
  int mode = DebuggerContext::kRun;  // guarded by lock
  PointList<BreakPoint> breakpoints;  // guarded by lock
  PointList<TracePoint> tracepoints;  // guarded by lock
  std::vector<std::string> callStack;  // guarded by lock
  std::uint64_t stopDepth = 0;         // guarded by lock
  bool stopped = false;                // guarded by lock
  std::uint64_t wakeCount = 0;         // guarded by lock; counts wake-ups

  // False while the hook has nothing to do: run mode without points, or
  // terminate mode. Written under lock, read by the hook without it.
  std::atomic<bool> active{false};

  ConditionEvaluator conditions;  // program thread only

  void refresh() {
    const bool stepping = mode == DebuggerContext::kStepOver || mode == DebuggerContext::kStepInto;
    const bool points = mode == DebuggerContext::kRun && (!breakpoints.empty() || !tracepoints.empty());
    active.store(stepping || points, std::memory_order_release);
  }

  void setMode(int newMode) {
    Pt::System::MutexLock guard(lock);
    mode = newMode;
    refresh();
    ++wakeCount;
    wake.signal();
  }

  // Waits with the lock held (through guard) until a mode operation wakes it.
  void waitForWake(Pt::System::MutexLock& guard) {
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
    : VMContext(stack, stackSize), impl_(new DebuggerContextImpl) {}

DebuggerContext::~DebuggerContext() { delete impl_; }

void DebuggerContext::updateLine(int line) {
  if (!impl_->active.load(std::memory_order_acquire)) return;

  DebuggerContextImpl& d = *impl_;
  Pt::System::MutexLock guard(d.lock);
  const std::uint64_t depth = d.callStack.size();
  switch (d.mode) {
    case kTerminate:
      return;
    case kStepInto:
      d.stopDepth = depth;
      [[fallthrough]];
    case kStepOver:
      if (depth != d.stopDepth) return;
      d.lineUpdated.send(line, currentFunction());
      d.waitForWake(guard);
      return;
    default:
      break;
  }
  if (const BreakPoint* bp = d.breakpoints.find(currentFunction(), line);
      bp != nullptr && d.conditions.holds(*bp, *this)) {
    d.stopDepth = depth;
    const BreakPoint reached = *bp;
    d.breakPointReached.send(reached);
    d.waitForWake(guard);
  }
  // The list may have changed while the program waited: look again.
  if (TracePoint* tp = d.tracepoints.find(currentFunction(), line);
      tp != nullptr && tp->update() && d.conditions.holds(*tp, *this)) {
    message(500, tp->getMessage(*this));
  }
}

void DebuggerContext::enterCall(const std::string& name, int number) {
  std::string entry = name;
  entry += ';';
  entry += std::to_string(number);
  Pt::System::MutexLock guard(impl_->lock);
  impl_->callStack.push_back(std::move(entry));
}

void DebuggerContext::leaveCall() {
  Pt::System::MutexLock guard(impl_->lock);
  auto& stack = impl_->callStack;
  if (stack.empty()) return;
  if (stack.size() == impl_->stopDepth) impl_->stopDepth = stack.size() - 1;
  stack.pop_back();
}

void DebuggerContext::setBreakpoint(const BreakPoint& breakpoint) {
  Pt::System::MutexLock guard(impl_->lock);
  impl_->breakpoints.add(breakpoint);
  impl_->refresh();
}

void DebuggerContext::removeBreakpoint(const std::string& function, int line) {
  Pt::System::MutexLock guard(impl_->lock);
  impl_->breakpoints.remove(function, line);
  impl_->refresh();
}

void DebuggerContext::clearBreakpoints() {
  Pt::System::MutexLock guard(impl_->lock);
  impl_->breakpoints.clear();
  impl_->refresh();
}

void DebuggerContext::setTracepoint(const TracePoint& tracepoint) {
  Pt::System::MutexLock guard(impl_->lock);
  impl_->tracepoints.add(tracepoint);
  impl_->tracepoints.back().init(*this);
  impl_->refresh();
}

void DebuggerContext::removeTracepoint(const std::string& function, int line) {
  Pt::System::MutexLock guard(impl_->lock);
  impl_->tracepoints.remove(function, line);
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
  return impl_->callStack;
}

std::vector<BreakPoint> DebuggerContext::breakpoints() const {
  Pt::System::MutexLock guard(impl_->lock);
  return impl_->breakpoints.all();
}

std::vector<TracePoint> DebuggerContext::tracepoints() const {
  Pt::System::MutexLock guard(impl_->lock);
  return impl_->tracepoints.all();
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
  {
    Pt::System::MutexLock guard(impl_->lock);
    impl_->stopDepth = 1;
  }
  impl_->conditions.clear();
}

void DebuggerContext::endCycle() { impl_->conditions.clear(); }

Pt::Signal<int, std::string>& DebuggerContext::lineUpdated() { return impl_->lineUpdated; }
Pt::Signal<BreakPoint>& DebuggerContext::breakPointReached() { return impl_->breakPointReached; }
Pt::Signal<>& DebuggerContext::terminated() { return impl_->terminated; }

}  // namespace kivo::vm
