#include "TaskStatisticsBlock.h"

#include <kivo/ga/TaskStatisticsRecord.h>
#include <kivo/vm/Variable.h>

#include <cstring>

namespace kivo::host {
namespace {

namespace record = ga::protocol;

void put(unsigned char* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

void putTime(unsigned char* at, std::int64_t ns) { put(at, static_cast<std::uint64_t>(ns / 1000)); }

}  // namespace

TaskStatisticsBlock::TaskStatisticsBlock(std::vector<Source> programs, std::function<Clock::time_point()> now)
    : programs_(std::move(programs)), now_(std::move(now)) {
  bytes_.assign(programs_.size() * record::kTaskStatisticsRecordSize, 0);
  windows_.resize(programs_.size());
  for (std::size_t k = 0; k < programs_.size(); ++k) {
    auto* entry = new vm::Variable(vm::DataType::STRUCT, vm::Access::Output, programs_[k].name.c_str(),
                                   static_cast<unsigned>(k * record::kTaskStatisticsRecordSize), 0,
                                   record::kTaskStatisticsRecordSize, "");
    entry->setIndex(static_cast<unsigned>(k));
    variables_.push_back(entry);
    for (std::size_t f = 0; f < record::kTaskStatisticsFields.size(); ++f) {
      const auto& field = record::kTaskStatisticsFields[f];
      const std::string name(field.name);
      auto* member = new vm::Variable(static_cast<vm::DataType>(field.type), vm::Access::Output, name.c_str(),
                                      field.offset, 0, record::kTaskStatisticsFieldSize, "");
      member->setParent(entry);
      member->setIndex(static_cast<unsigned>(f));
      entry->variables().push_back(member);
    }
  }
  const auto start = now_();
  for (auto& window : windows_) window.newerAt = start;
}

TaskStatisticsBlock::~TaskStatisticsBlock() {
  for (vm::Variable* v : variables_) delete v;
}

std::string TaskStatisticsBlock::name() const { return std::string(record::kTaskStatisticsProgram); }

const unsigned char* TaskStatisticsBlock::variableAddress(std::uint32_t k) const {
  if (k >= variables_.size()) return nullptr;
  Pt::System::MutexLock lock(mutex_);
  refresh(k);
  return bytes_.data() + std::size_t{k} * record::kTaskStatisticsRecordSize;
}

void TaskStatisticsBlock::lock() {
  mutex_.lock();
  for (std::size_t k = 0; k < programs_.size(); ++k) refresh(k);
}

void TaskStatisticsBlock::unlock() noexcept { mutex_.unlockNoThrow(); }

void TaskStatisticsBlock::refresh(std::size_t k) const {
  const TaskStatistics::Snapshot now = programs_[k].statistics->snapshot();
  Window& window = windows_[k];
  const auto at = now_();
  if (at - window.newerAt >= std::chrono::seconds(record::kTaskStatisticsWindowSeconds)) {
    window.older = window.newer;
    window.newer = now;
    window.newerAt = at;
  }
  const TaskStatistics::Snapshot recent = TaskStatistics::window(now, window.older);

  unsigned char* r = bytes_.data() + k * record::kTaskStatisticsRecordSize;
  std::int64_t values[record::kTaskStatisticsFields.size()] = {
      static_cast<std::int64_t>(now.cycles),
      static_cast<std::int64_t>(now.overruns),
      static_cast<std::int64_t>(now.watchdogViolations),
      now.execLast,
      now.execMin,
      now.execMean(),
      now.execMax,
      now.latePercentile(0.5),
      now.latePercentile(0.99),
      now.lateMax,
      static_cast<std::int64_t>(recent.cycles),
      recent.latePercentile(0.5),
      recent.latePercentile(0.99),
      recent.lateMax,
  };
  for (std::size_t f = 0; f < record::kTaskStatisticsFields.size(); ++f) {
    const auto& field = record::kTaskStatisticsFields[f];
    if (field.type == record::kTimeType)
      putTime(r + field.offset, values[f]);
    else
      put(r + field.offset, static_cast<std::uint64_t>(values[f]));
  }
}

}  // namespace kivo::host
