#pragma once

#include <kivo/task/Task.h>

#include <Pt/System/Logger.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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
    std::lock_guard<std::mutex> lock(m_);
    ++count_;
    cv_.notify_all();
  }
  int count() {
    std::lock_guard<std::mutex> lock(m_);
    return count_;
  }
  /// False when the count did not reach n within the patience.
  bool waitFor(int n) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, kPatience, [&] { return count_ >= n; });
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by m_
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
    std::mutex m;
    std::vector<Pt::System::LogRecord> records;  // guarded by m
    void write(const Pt::System::LogRecord& r) override {
      std::lock_guard<std::mutex> lock(m);
      records.push_back(r);
    }
  };

  void SetUp() override {
    previous_ = Pt::System::Logger::setSink(sink_);
    Pt::System::Logger::setLevel("kivo.task", 200);
  }
  void TearDown() override { Pt::System::Logger::setSink(previous_); }

  std::vector<Pt::System::LogRecord> records() {
    std::lock_guard<std::mutex> lock(sink_->m);
    return sink_->records;
  }

  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<Pt::System::LogSink> previous_;
};

}  // namespace kivo::task::testing
