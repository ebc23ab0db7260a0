#pragma once

#include <kivo/host/Api.h>
#include <kivo/host/TaskStatistics.h>

#include <kivo/vm/ProgramInfo.h>

#include <Pt/System/Mutex.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kivo::host {

/// The task statistics of the hosted programs as a read-only program
/// instance named __tasks (kivo/ga/TaskStatisticsRecord.h): one STRUCT
/// variable per program, named after it, whose members are the fields of the
/// record. Attached to the symbol manager after the programs, its variables
/// read as __tasks.Main.cycles and so on.
///
/// The bytes are the block's own, refreshed from the programs' statistics
/// on every read: the const variableAddress(k), where reads copy from,
/// refreshes record k under mutex(); lock() refreshes them all for a
/// reader that holds mutex() across its copies. The non-const
/// variableAddress answers null, so nothing can be written. The tasks are
/// never held up: their statistics are atomic counters. A copy made without
/// mutex() (a symbol manager read with lock false, as breakpoint conditions
/// make on a task thread) can meet another reader's refresh.
class KIVO_HOST_API TaskStatisticsBlock final : public vm::ProgramInfo {
public:
  using Clock = std::chrono::steady_clock;

  /// One record: a program's name and its statistics, which must outlive
  /// the block.
  struct Source {
    std::string name;
    const TaskStatistics* statistics = nullptr;
  };

  explicit TaskStatisticsBlock(std::vector<Source> programs, std::function<Clock::time_point()> now = Clock::now);
  ~TaskStatisticsBlock() override;

  std::string name() const override;
  const std::vector<vm::Variable*>& variables() const override { return variables_; }
  const std::vector<vm::Variable*>& instanceVariables() const override { return variables_; }
  const unsigned char* variableAddress(std::uint32_t k) const override;
  unsigned char* variableAddress(std::uint32_t) override { return nullptr; }
  std::uint64_t memorySize() const override { return bytes_.size(); }
  bool debug() const override { return false; }
  Pt::System::Mutex& mutex() override { return mutex_; }
  kivo::task::Task* task() const override { return nullptr; }
  void setTask(kivo::task::Task*) override {}

  /// Takes mutex() and refreshes every record; unlock() releases it.
  void lock() KIVO_NO_THREAD_SAFETY_ANALYSIS;
  void unlock() noexcept KIVO_NO_THREAD_SAFETY_ANALYSIS;

private:
  struct Window {
    TaskStatistics::Snapshot older;  // where the window starts
    TaskStatistics::Snapshot newer;  // the last mark
    Clock::time_point newerAt{};
  };

  void refresh(std::size_t k) const KIVO_NO_THREAD_SAFETY_ANALYSIS;

  std::vector<Source> programs_;
  std::function<Clock::time_point()> now_;
  std::vector<vm::Variable*> variables_;  // owned
  mutable Pt::System::Mutex mutex_;
  mutable std::vector<unsigned char> bytes_;  // the records, guarded by mutex_
  mutable std::vector<Window> windows_;       // guarded by mutex_
};

}  // namespace kivo::host
