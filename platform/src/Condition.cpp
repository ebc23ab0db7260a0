#include <Pt/System/Condition.h>

#include <chrono>

namespace Pt::System {

void Condition::wait(Mutex& m) {
  std::unique_lock<std::mutex> lock(m.native(), std::adopt_lock);
  cv_.wait(lock);
  lock.release();
}

bool Condition::wait(Mutex& m, std::int64_t ms) {
  std::unique_lock<std::mutex> lock(m.native(), std::adopt_lock);
  const auto status = cv_.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms));
  lock.release();
  return status == std::cv_status::no_timeout;
}

}  // namespace Pt::System
