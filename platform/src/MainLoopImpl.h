#pragma once

#include <Pt/System/MainLoop.h>
#include <Pt/System/Mutex.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>

namespace Pt::System {

/// Something that holds Asio objects of a loop and must let go of them
/// before the loop's io_context goes away.
class LoopClient {
public:
  virtual void loopDestroyed() = 0;

protected:
  ~LoopClient() = default;
};

class MainLoopImpl {
public:
  explicit MainLoopImpl(MainLoop& owner);
  ~MainLoopImpl();

  void run();
  void exit();
  bool isRunning() const;
  void enqueue(std::unique_ptr<Event> event, std::function<void()> callable);

  SignalBase& typedSignal(std::type_index type, MainLoop::MakeSignal make, MainLoop::Dispatch dispatch);

  asio::io_context& io() { return io_; }
  MainLoop& owner() const { return owner_; }
  void addClient(LoopClient* client);
  void removeClient(LoopClient* client);

private:
  struct Item {
    std::unique_ptr<Event> event;     // an event, or
    std::function<void()> callable;   // a posted callable
  };
  struct Route {
    std::unique_ptr<SignalBase> signal;
    MainLoop::Dispatch dispatch;
  };

  void deliverOne();

  MainLoop& owner_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};

  mutable Mutex stateMutex_;
  bool running_ KIVO_GUARDED_BY(stateMutex_) = false;
  bool pendingExit_ KIVO_GUARDED_BY(stateMutex_) = false;

  Mutex queueMutex_;
  std::deque<Item> queue_ KIVO_GUARDED_BY(queueMutex_);

  Mutex routesMutex_;
  std::unordered_map<std::type_index, Route> routes_ KIVO_GUARDED_BY(routesMutex_);

  Mutex clientsMutex_;
  std::unordered_set<LoopClient*> clients_ KIVO_GUARDED_BY(clientsMutex_);
};

struct MainLoopAccess {
  static MainLoopImpl& impl(MainLoop& loop) { return *loop.impl_; }
};

}  // namespace Pt::System
