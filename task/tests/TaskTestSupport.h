#pragma once

#include <kivo/task/Task.h>

#include <Pt/System/Condition.h>
#include <Pt/System/Logger.h>
#include <Pt/System/Mutex.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace kivo::task::testing {

using Clock = std::chrono::steady_clock;
/// How long a test waits for something that should happen within
/// milliseconds, before it fails instead of hanging.
constexpr std::chrono::seconds kPatience{10};

/// Counts what one thread reports and lets another wait for a count.
class Counter {
public:
  void bump() {
    Pt::System::MutexLock lock(m_);
    ++count_;
    cv_.broadcast();
  }
  int count() {
    Pt::System::MutexLock lock(m_);
    return count_;
  }
  /// False when the count did not reach n within the patience.
  bool waitFor(int n) {
    const auto deadline = Clock::now() + kPatience;
    Pt::System::MutexLock lock(m_);
    while (count_ < n) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      cv_.wait(m_, left);
    }
    return true;
  }

private:
  Pt::System::Mutex m_;
  Pt::System::Condition cv_;
  int count_ KIVO_GUARDED_BY(m_) = 0;
};

/// A task whose body is a callable; stopped before its members go.
class FunctionTask : public Task {
public:
  FunctionTask(std::uint64_t period, std::function<void()> body) : Task(period, false, 0), body_(std::move(body)) {}
  ~FunctionTask() override { stop(); }
  void onExecute() override { body_(); }

  using Task::onCycleViolation;

private:
  std::function<void()> body_;
};

/// Collects the records of the task library's loggers for one test.
class LogCapture : public ::testing::Test {
protected:
  struct Sink : Pt::System::LogSink {
    Pt::System::Mutex m;
    std::vector<Pt::System::LogRecord> records KIVO_GUARDED_BY(m);
    void write(const Pt::System::LogRecord& r) override {
      Pt::System::MutexLock lock(m);
      records.push_back(r);
    }
  };

  void SetUp() override {
    previous_ = Pt::System::Logger::setSink(sink_);
    Pt::System::Logger::setLevel("kivo.task", 200);
    Pt::System::Logger::setLevel("kivo.task.TaskImpl", 200);  // a test may have set it apart
  }
  void TearDown() override { Pt::System::Logger::setSink(previous_); }

  std::vector<Pt::System::LogRecord> records() {
    Pt::System::MutexLock lock(sink_->m);
    return sink_->records;
  }
  void clearRecords() {
    Pt::System::MutexLock lock(sink_->m);
    sink_->records.clear();
  }

  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<Pt::System::LogSink> previous_;
};

}  // namespace kivo::task::testing
