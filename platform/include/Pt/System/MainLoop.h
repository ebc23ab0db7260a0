#pragma once

#include <Pt/Api.h>
#include <Pt/Event.h>
#include <Pt/Signal.h>
#include <Pt/System/EventSink.h>

#include <functional>
#include <memory>
#include <type_traits>
#include <typeindex>

namespace Pt::System {

class MainLoopImpl;
struct MainLoopAccess;

/// An event loop that runs on the thread calling run() until exit().
/// Devices and timers join it with setActive(); their completion signals,
/// posted callables and committed events are all delivered on that thread.
///
/// Thread rules: exit(), post(), commitEvent(), route() and eventSignal()
/// are safe from any thread at any time. run() is called by one thread at a
/// time and not from inside the loop. The loop must outlive the runs;
/// devices, servers and timers still attached when it is destroyed are
/// detached from it, and the destroying thread must not race with them.
///
/// Run and exit: exit() ends the run() that is active, or, when none is,
/// makes the next run() return at once instead (so an exit() that wins the
/// race against a thread about to call run() is not lost). Either way the
/// request is used up: the run() after that runs normally. Several exit()
/// calls before the run returns count as one. A caller that may call
/// exit() between runs and wants nothing kept for the next one checks
/// isRunning() first, on the loop's own thread.
///
/// Delivery: posted callables and committed events share one queue and run
/// in the order they were posted or committed, across all threads. Those
/// that arrive while no run() is active wait for the next run(); a run()
/// ended by exit() leaves the rest queued. An event goes first to the slots
/// routed to its exact type (route(), eventSignal<T>()), then to the
/// catch-all eventReceived. An exception thrown by a slot or a posted
/// callable leaves run(); the loop stays usable and keeps what is queued.
class KIVO_PT_API MainLoop : public EventSink {
public:
  MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;
  ~MainLoop() override;

  /// Runs the loop on the calling thread until exit(). Throws
  /// std::logic_error when a run() of this loop is already active.
  void run();
  /// Ends the active run(), or the next one (see the class notes).
  void exit();
  /// True while a run() is active.
  bool isRunning() const;

  /// Queues a callable to run on the loop's thread.
  void post(std::function<void()> callable);

  /// The signal that receives every event of type T (exactly T, not types
  /// derived from it). Created on first use; lives as long as the loop.
  template <class T>
  Signal<const T&>& eventSignal() {
    static_assert(std::is_base_of_v<Event, T>, "events derive from Pt::Event");
    return static_cast<Signal<const T&>&>(typedSignal(typeid(T), &makeSignal<T>, &dispatch<T>));
  }

  /// Routes events of type T to a member function of obj.
  template <class R, class Base, class T>
  Connection route(R& obj, void (Base::*method)(const T&)) {
    return eventSignal<T>().connect(obj, method);
  }

  /// Routes events of type T to a callable.
  template <class T, class F>
  Connection route(F&& callable) {
    return eventSignal<T>().connect(std::forward<F>(callable));
  }

  /// Every event, after the slots routed to its type.
  Signal<const Event&> eventReceived;

protected:
  void onCommitEvent(std::unique_ptr<Event> event) override;

private:
  friend struct MainLoopAccess;
  friend class MainLoopImpl;
  using Dispatch = void (*)(const SignalBase&, const Event&);
  using MakeSignal = std::unique_ptr<SignalBase> (*)();

  SignalBase& typedSignal(std::type_index type, MakeSignal make, Dispatch dispatch);

  template <class T>
  static std::unique_ptr<SignalBase> makeSignal() {
    return std::make_unique<Signal<const T&>>();
  }
  template <class T>
  static void dispatch(const SignalBase& signal, const Event& event) {
    static_cast<const Signal<const T&>&>(signal).send(static_cast<const T&>(event));
  }

  std::unique_ptr<MainLoopImpl> impl_;
};

}  // namespace Pt::System
