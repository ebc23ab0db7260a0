#include <Pt/System/Thread.h>

#include <chrono>
#include <stdexcept>

namespace Pt::System {

Thread::~Thread() {
  if (thread_.joinable()) thread_.detach();
}

void Thread::start() {
  if (thread_.joinable()) throw std::logic_error("thread already started");
  if (!run_) throw std::logic_error("thread has nothing to run");
  thread_ = std::thread(run_);
}

void Thread::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Thread::detach() {
  if (thread_.joinable()) thread_.detach();
}

void Thread::sleep(std::int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

AttachedThread::~AttachedThread() { join(); }

}  // namespace Pt::System
