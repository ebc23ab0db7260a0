#pragma once

#include <Pt/Api.h>
#include <Pt/Connectable.h>
#include <Pt/System/Mutex.h>

#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace Pt {

namespace detail {

struct KIVO_PT_API ConnectionState {
  ConnectionState(SignalBase* s, Connectable* r) : sender(s), receiver(r) {}
  virtual ~ConnectionState();

  std::atomic<bool> open{true};
  SignalBase* sender KIVO_GUARDED_BY(connectionRegistry());     // null once closed
  Connectable* receiver KIVO_GUARDED_BY(connectionRegistry());  // null for untracked callables or once closed

  /// Closes the connection and unlinks it from both sides. `dying` is the
  /// object being destroyed, which is not notified.
  static void close(const std::shared_ptr<ConnectionState>& state, const Connectable* dying);
};

template <class... Args>
struct SlotState final : ConnectionState {
  template <class F>
  SlotState(SignalBase* s, Connectable* r, F&& f) : ConnectionState(s, r), call(std::forward<F>(f)) {}
  std::function<void(Args...)> call;
};

}  // namespace detail

/// The argument-independent part of every signal: the connection list,
/// kept copy-on-write so that an emission iterates a stable snapshot while
/// slots connect and disconnect, on this thread or others.
class KIVO_PT_API SignalBase : public Connectable {
public:
  SignalBase();
  SignalBase(const SignalBase&);
  SignalBase& operator=(const SignalBase&);
  ~SignalBase() override;

  /// Number of open connections.
  std::size_t slotCount() const;
  /// Closes every connection of this signal.
  void clear();
  /// Closes the connections to the given receiver.
  void disconnect(const Connectable& receiver);

protected:
  using Slots = std::vector<std::shared_ptr<detail::ConnectionState>>;

  Connection add(std::shared_ptr<detail::ConnectionState> state);
  std::shared_ptr<const Slots> snapshot() const {
    if (count_.load(std::memory_order_acquire) == 0) return {};
    System::MutexLock lock(slotsMutex_);
    return slots_;
  }

private:
  friend struct detail::ConnectionState;
  void unlink(const detail::ConnectionState* state) KIVO_REQUIRES(detail::connectionRegistry());

  mutable System::Mutex slotsMutex_;
  std::shared_ptr<const Slots> slots_ KIVO_GUARDED_BY(slotsMutex_);
  std::atomic<std::size_t> count_{0};
};

/// A signal with the argument types Args. Slots (callables or member
/// functions) run synchronously on the emitting thread in connection order.
/// A slot disconnected during an emission is not called after that point.
template <class... Args>
class Signal : public SignalBase {
public:
  using Slot = std::function<void(Args...)>;

  /// Connects a callable; the connection ends with the signal or on close().
  template <class F, class = std::enable_if_t<std::is_invocable_v<F&, Args&...>>>
  Connection connect(F&& f) {
    return add(std::make_shared<detail::SlotState<Args...>>(this, nullptr, std::forward<F>(f)));
  }

  /// Connects a member function of obj. If obj is Connectable the connection
  /// also ends when obj is destroyed.
  template <class R, class Base, class... Params>
  Connection connect(R& obj, void (Base::*method)(Params...)) {
    Connectable* tracked = nullptr;
    if constexpr (std::is_base_of_v<Connectable, R>) tracked = &obj;
    R* self = &obj;
    return add(std::make_shared<detail::SlotState<Args...>>(
        this, tracked, [self, method](Args... args) { (self->*method)(args...); }));
  }

  /// Calls every connected slot with the arguments.
  void send(std::add_lvalue_reference_t<std::add_const_t<Args>>... args) const {
    auto slots = snapshot();
    if (!slots) return;
    for (const auto& state : *slots) {
      if (state->open.load(std::memory_order_acquire))
        static_cast<detail::SlotState<Args...>&>(*state).call(args...);
    }
  }

  void operator()(std::add_lvalue_reference_t<std::add_const_t<Args>>... args) const { send(args...); }
};

}  // namespace Pt
