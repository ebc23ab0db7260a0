#include <Pt/System/Timer.h>

#include <Pt/System/MainLoop.h>

#include "MainLoopImpl.h"

#include <asio/steady_timer.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace Pt::System {

/// The state behind a Timer. Expiry handlers hold a weak reference and the
/// generation they were armed in, so one left over from before a stop() or
/// a restart is ignored even when it is already queued.
class TimerImpl final : public LoopClient, public std::enable_shared_from_this<TimerImpl> {
public:
  explicit TimerImpl(Timer& owner) : owner_(&owner) {}
  TimerImpl(const TimerImpl&) = delete;
  TimerImpl& operator=(const TimerImpl&) = delete;
  ~TimerImpl() {
    if (loop_) loop_->removeClient(this);
  }

  void ownerGone() {
    detach();
    owner_ = nullptr;
  }

  void attach(MainLoopImpl& loop) {
    if (loop_ == &loop) return;
    detach();
    loop_ = &loop;
    loop.addClient(this);
    timer_.emplace(loop.io());
  }

  void detach() {
    if (!loop_) return;
    stop();
    timer_.reset();
    loop_->removeClient(this);
    loop_ = nullptr;
  }

  void loopDestroyed() override {
    stop();
    timer_.reset();
    loop_ = nullptr;
  }

  void start(int ms) {
    if (ms <= 0) throw std::invalid_argument("timer interval must be positive");
    if (!loop_) throw std::logic_error("timer is not active on an event loop");
    stop();
    interval_ = std::chrono::milliseconds(ms);
    intervalMs_ = ms;
    active_ = true;
    due_ = std::chrono::steady_clock::now() + interval_;
    arm();
  }

  void stop() {
    active_ = false;
    ++gen_;
    if (timer_) timer_->cancel();
  }

  bool active() const { return active_; }
  int intervalMs() const { return intervalMs_; }
  MainLoopImpl* loop() const { return loop_; }

private:
  void arm() {
    timer_->expires_at(due_);
    timer_->async_wait([weak = weak_from_this(), gen = gen_](const asio::error_code&) {
      if (auto self = weak.lock()) self->expired(gen);
    });
  }

  void expired(unsigned gen) {
    if (gen != gen_ || !active_) return;
    const auto now = std::chrono::steady_clock::now();
    due_ += interval_;
    if (due_ <= now) due_ = now + interval_;  // fell behind: one late timeout, then the old pace
    arm();
    auto keep = shared_from_this();  // the slot may destroy the timer
    if (Timer* timer = owner_) timer->timeout.send();
  }

  Timer* owner_;
  MainLoopImpl* loop_ = nullptr;
  std::optional<asio::steady_timer> timer_;
  std::chrono::milliseconds interval_{0};
  int intervalMs_ = 0;
  std::chrono::steady_clock::time_point due_;
  bool active_ = false;
  unsigned gen_ = 0;
};

Timer::Timer() : impl_(std::make_shared<TimerImpl>(*this)) {}
Timer::~Timer() { impl_->ownerGone(); }

void Timer::setActive(MainLoop& loop) { impl_->attach(MainLoopAccess::impl(loop)); }
void Timer::detach() { impl_->detach(); }

MainLoop* Timer::loop() const {
  MainLoopImpl* l = impl_->loop();
  return l ? &l->owner() : nullptr;
}

void Timer::start(int ms) { impl_->start(ms); }
void Timer::stop() { impl_->stop(); }
bool Timer::isActive() const { return impl_->active(); }
int Timer::interval() const { return impl_->intervalMs(); }

}  // namespace Pt::System
