#pragma once

#include <kivo/host/Api.h>
#include <kivo/host/Service.h>
#include <kivo/host/ServiceType.h>
#include <kivo/host/TaskStatistics.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Pt::System {
class Timer;
}

namespace kivo::host {

/// One line of a task's statistics: "task NAME: cycles N overruns N
/// watchdog N exec last/min/mean/max US late p50/p99/max US (window)
/// p50/p99/max US (since start)", times in microseconds.
KIVO_HOST_API std::string formatStatistics(const std::string& program, const TaskStatistics::Snapshot& total,
                                           const TaskStatistics::Snapshot& window);

/// Prints one line per task at every interval (its lateness over the
/// interval and since the start) and, once the tasks have stopped, a
/// summary: the same lines over the whole run. On the main thread.
class KIVO_HOST_API StatsService final : public Service {
public:
  explicit StatsService(std::chrono::nanoseconds interval);
  ~StatsService() override;

  void start(Controller& controller) override;
  void stopping(Controller& controller) override;
  void stop(Controller& controller) override;
  /// Follows a change of application: a program keeps its window by name.
  std::string changeRefusal(Controller& controller) const override;
  void applicationChanging(Controller& controller) override;
  void applicationChanged(Controller& controller) override;

  /// Prints one line per task for the window since the last printout.
  void print(Controller& controller);

private:
  std::chrono::nanoseconds interval_;
  std::vector<TaskStatistics::Snapshot> last_;  // by position in Controller::programs()
  std::vector<std::pair<std::string, TaskStatistics::Snapshot>> named_;  // across a change
  std::unique_ptr<Pt::System::Timer> timer_;
};

/// --stats-interval TIME.
KIVO_HOST_API ServiceType statsServiceType();

}  // namespace kivo::host
