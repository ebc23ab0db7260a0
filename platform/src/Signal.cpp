#include <Pt/Signal.h>

#include <algorithm>

namespace Pt {

namespace {

void removeState(std::vector<std::shared_ptr<detail::ConnectionState>>& list, const detail::ConnectionState* s) {
  list.erase(std::remove_if(list.begin(), list.end(), [s](const auto& p) { return p.get() == s; }), list.end());
}

}  // namespace

namespace detail {

// Closing a connection touches both ends, which may be destroyed on
// different threads; a single lock keeps either end alive until the other
// has unlinked it.
System::RecursiveMutex& connectionRegistry() {
  static System::RecursiveMutex m;
  return m;
}

ConnectionState::~ConnectionState() = default;

void ConnectionState::close(const std::shared_ptr<ConnectionState>& state, const Connectable* dying) {
  SignalBase* sender = nullptr;
  Connectable* receiver = nullptr;
  {
    System::RecursiveMutexLock lock(detail::connectionRegistry());
    if (!state->open.exchange(false, std::memory_order_acq_rel)) return;
    sender = state->sender;
    receiver = state->receiver;
    if (sender) {
      sender->unlink(state.get());
      removeState(sender->connections_, state.get());
    }
    if (receiver) removeState(receiver->connections_, state.get());
    Connection handle(state);
    if (sender && sender != dying) sender->onConnectionClose(handle);
    if (receiver && receiver != dying) receiver->onConnectionClose(handle);
    state->sender = nullptr;
    state->receiver = nullptr;
  }
}

}  // namespace detail

Connection::Connection(std::shared_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}

bool Connection::isValid() const { return state_ && state_->open.load(std::memory_order_acquire); }

void Connection::close() {
  if (state_) detail::ConnectionState::close(state_, nullptr);
}

const SignalBase* Connection::sender() const {
  System::RecursiveMutexLock lock(detail::connectionRegistry());
  return state_ ? state_->sender : nullptr;
}

const Connectable* Connection::receiver() const {
  System::RecursiveMutexLock lock(detail::connectionRegistry());
  return state_ ? state_->receiver : nullptr;
}

Connectable::Connectable() = default;
Connectable::Connectable(const Connectable&) {}
Connectable& Connectable::operator=(const Connectable&) { return *this; }
Connectable::~Connectable() { closeConnections(); }

void Connectable::onConnectionOpen(const Connection&) {}
void Connectable::onConnectionClose(const Connection&) {}

void Connectable::closeConnections() {
  System::RecursiveMutexLock lock(detail::connectionRegistry());
  while (!connections_.empty()) {
    auto state = connections_.back();
    detail::ConnectionState::close(state, this);
    removeState(connections_, state.get());  // in case close() found it already closed
  }
}

void Connectable::disconnectAll() {
  std::vector<std::shared_ptr<detail::ConnectionState>> all;
  {
    System::RecursiveMutexLock lock(detail::connectionRegistry());
    all = connections_;
  }
  for (auto& state : all) detail::ConnectionState::close(state, nullptr);
}

std::size_t Connectable::connectionCount() const {
  System::RecursiveMutexLock lock(detail::connectionRegistry());
  return connections_.size();
}

SignalBase::SignalBase() : slots_(std::make_shared<const Slots>()) {}
SignalBase::SignalBase(const SignalBase& other) : Connectable(other), slots_(std::make_shared<const Slots>()) {}
SignalBase& SignalBase::operator=(const SignalBase&) { return *this; }
SignalBase::~SignalBase() { closeConnections(); }

std::size_t SignalBase::slotCount() const { return count_.load(std::memory_order_acquire); }

void SignalBase::clear() { disconnectAll(); }

void SignalBase::disconnect(const Connectable& receiver) {
  std::vector<std::shared_ptr<detail::ConnectionState>> matching;
  {
    System::RecursiveMutexLock lock(detail::connectionRegistry());
    for (const auto& state : connections_)
      if (state->receiver == &receiver) matching.push_back(state);
  }
  for (auto& state : matching) detail::ConnectionState::close(state, nullptr);
}

Connection SignalBase::add(std::shared_ptr<detail::ConnectionState> state) {
  Connection handle(state);
  System::RecursiveMutexLock lock(detail::connectionRegistry());
  connections_.push_back(state);
  if (state->receiver) state->receiver->connections_.push_back(state);
  {
    System::MutexLock slotsLock(slotsMutex_);
    auto next = std::make_shared<Slots>(*slots_);
    next->push_back(state);
    slots_ = std::move(next);
    count_.store(slots_->size(), std::memory_order_release);
  }
  onConnectionOpen(handle);
  if (state->receiver) state->receiver->onConnectionOpen(handle);
  return handle;
}

void SignalBase::unlink(const detail::ConnectionState* state) {
  System::MutexLock lock(slotsMutex_);
  auto next = std::make_shared<Slots>(*slots_);
  removeState(*next, state);
  slots_ = std::move(next);
  count_.store(slots_->size(), std::memory_order_release);
}

}  // namespace Pt
