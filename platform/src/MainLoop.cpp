#include <Pt/System/MainLoop.h>

#include "MainLoopImpl.h"

#include <asio/post.hpp>

#include <stdexcept>
#include <utility>
#include <vector>

namespace Pt::System {

MainLoopImpl::MainLoopImpl(MainLoop& owner) : owner_(owner) {}

MainLoopImpl::~MainLoopImpl() {
  std::vector<LoopClient*> clients;
  {
    MutexLock lock(clientsMutex_);
    clients.assign(clients_.begin(), clients_.end());
    clients_.clear();
  }
  for (LoopClient* client : clients) client->loopDestroyed();
}

void MainLoopImpl::run() {
  {
    MutexLock lock(stateMutex_);
    if (running_) throw std::logic_error("event loop is already running");
    if (pendingExit_) {
      pendingExit_ = false;
      return;
    }
    // Under the lock, so that an exit() from another thread either finds
    // the loop running and stops the restarted context, or is kept.
    io_.restart();
    running_ = true;
  }
  struct Finish {
    MainLoopImpl& loop;
    ~Finish() {
      MutexLock lock(loop.stateMutex_);
      loop.running_ = false;
    }
  } finish{*this};
  io_.run();
}

void MainLoopImpl::exit() {
  MutexLock lock(stateMutex_);
  if (running_)
    io_.stop();
  else
    pendingExit_ = true;
}

bool MainLoopImpl::isRunning() const {
  MutexLock lock(stateMutex_);
  return running_;
}

void MainLoopImpl::enqueue(std::unique_ptr<Event> event, std::function<void()> callable) {
  {
    MutexLock lock(queueMutex_);
    queue_.push_back(Item{std::move(event), std::move(callable)});
  }
  // One handler per item, each taking the oldest: the queue keeps the
  // commit order whatever order the context runs its handlers in.
  asio::post(io_, [this] { deliverOne(); });
}

void MainLoopImpl::deliverOne() {
  Item item;
  {
    MutexLock lock(queueMutex_);
    if (queue_.empty()) return;
    item = std::move(queue_.front());
    queue_.pop_front();
  }
  if (item.callable) {
    item.callable();
    return;
  }
  const Event& event = *item.event;
  const SignalBase* typed = nullptr;
  MainLoop::Dispatch dispatch = nullptr;
  {
    MutexLock lock(routesMutex_);
    auto it = routes_.find(std::type_index(event.typeInfo()));
    if (it != routes_.end()) {
      typed = it->second.signal.get();
      dispatch = it->second.dispatch;
    }
  }
  if (typed) dispatch(*typed, event);
  owner_.eventReceived.send(event);
}

SignalBase& MainLoopImpl::typedSignal(std::type_index type, MainLoop::MakeSignal make, MainLoop::Dispatch dispatch) {
  MutexLock lock(routesMutex_);
  auto it = routes_.find(type);
  if (it == routes_.end()) it = routes_.emplace(type, Route{make(), dispatch}).first;
  return *it->second.signal;
}

void MainLoopImpl::addClient(LoopClient* client) {
  MutexLock lock(clientsMutex_);
  clients_.insert(client);
}

void MainLoopImpl::removeClient(LoopClient* client) {
  MutexLock lock(clientsMutex_);
  clients_.erase(client);
}

MainLoop::MainLoop() : impl_(std::make_unique<MainLoopImpl>(*this)) {}

MainLoop::~MainLoop() { impl_.reset(); }

void MainLoop::run() { impl_->run(); }
void MainLoop::exit() { impl_->exit(); }
bool MainLoop::isRunning() const { return impl_->isRunning(); }

void MainLoop::post(std::function<void()> callable) {
  if (!callable) throw std::invalid_argument("nothing to post");
  impl_->enqueue(nullptr, std::move(callable));
}

void MainLoop::onCommitEvent(std::unique_ptr<Event> event) { impl_->enqueue(std::move(event), {}); }

SignalBase& MainLoop::typedSignal(std::type_index type, MakeSignal make, Dispatch dispatch) {
  return impl_->typedSignal(type, make, dispatch);
}

}  // namespace Pt::System
