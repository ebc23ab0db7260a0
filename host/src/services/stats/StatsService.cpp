#include "StatsService.h"

#include <kivo/host/Controller.h>
#include <kivo/host/HostedProgram.h>
#include <kivo/host/Units.h>

#include <Pt/System/Timer.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>

namespace kivo::host {

namespace {

std::string us(std::int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ns) / 1000.0);
  return text;
}

std::string lateness(const TaskStatistics::Snapshot& s) {
  return us(s.latePercentile(0.5)) + "/" + us(s.latePercentile(0.99)) + "/" + us(s.lateMax);
}

}  // namespace

std::string formatStatistics(const std::string& program, const TaskStatistics::Snapshot& total,
                             const TaskStatistics::Snapshot& window) {
  return "task " + program + ": cycles " + std::to_string(total.cycles) + " overruns " +
         std::to_string(total.overruns) + " watchdog " + std::to_string(total.watchdogViolations) +
         " exec last/min/mean/max " + us(total.execLast) + "/" + us(total.execMin) + "/" + us(total.execMean()) +
         "/" + us(total.execMax) + " us late p50/p99/max " + lateness(window) + " us (window) " + lateness(total) +
         " us (since start)";
}

StatsService::StatsService(std::chrono::nanoseconds interval) : interval_(interval) {}
StatsService::~StatsService() = default;

void StatsService::start(Controller& controller) {
  last_.assign(controller.programs().size(), TaskStatistics::Snapshot{});
  timer_ = std::make_unique<Pt::System::Timer>();
  timer_->setActive(controller.loop());
  timer_->timeout.connect([this, &controller] { print(controller); });
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval_).count();
  timer_->start(static_cast<int>(std::clamp<std::int64_t>(ms, 1, INT32_MAX)));
}

void StatsService::stopping(Controller&) {
  if (timer_) timer_->stop();
}

void StatsService::print(Controller& controller) {
  std::string lines;
  for (std::size_t i = 0; i < controller.programs().size(); ++i) {
    const auto& program = *controller.programs()[i];
    const auto now = program.statistics().snapshot();
    lines += formatStatistics(program.name(), now, TaskStatistics::window(now, last_[i])) + '\n';
    last_[i] = now;
  }
  controller.out() << lines << std::flush;
}

std::string StatsService::changeRefusal(Controller&) const { return {}; }

void StatsService::applicationChanging(Controller& controller) {
  named_.clear();
  for (std::size_t i = 0; i < controller.programs().size() && i < last_.size(); ++i)
    named_.emplace_back(controller.programs()[i]->name(), last_[i]);
}

void StatsService::applicationChanged(Controller& controller) {
  last_.assign(controller.programs().size(), TaskStatistics::Snapshot{});
  for (std::size_t i = 0; i < controller.programs().size(); ++i)
    for (const auto& [name, snapshot] : named_)
      if (name == controller.programs()[i]->name()) last_[i] = snapshot;
  named_.clear();
}

void StatsService::stop(Controller& controller) {
  timer_.reset();
  // The summary: the whole run is its window.
  std::string lines;
  for (const auto& program : controller.programs()) {
    const auto total = program->statistics().snapshot();
    lines += formatStatistics(program->name(), total, total) + '\n';
  }
  controller.out() << lines << std::flush;
}

ServiceType statsServiceType() {
  using namespace std::chrono_literals;
  ServiceType type;
  type.name = "stats";
  type.options = {
      {"stats-interval", "TIME",
       "print each task's cycles, execution time and lateness at this interval and at exit (a bare number is ms)",
       false, "", [](const std::string& text) { checkDuration(text, 1ms, 1ms); }},
  };
  type.create = [](const ServiceSettings& settings) -> std::unique_ptr<Service> {
    if (!settings.has("stats-interval")) return nullptr;
    return std::make_unique<StatsService>(parseDuration(settings.value("stats-interval"), 1ms));
  };
  return type;
}

}  // namespace kivo::host
