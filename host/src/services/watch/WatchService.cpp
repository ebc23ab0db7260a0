#include "WatchService.h"

#include <kivo/host/Controller.h>
#include <kivo/host/Units.h>

#include <kivo/vm/ValueLiteral.h>
#include <kivo/vm/Symbol.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/VirtualMachine.h>

#include <Pt/System/Timer.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <ostream>
#include <stdexcept>

namespace kivo::host {

namespace {

constexpr std::chrono::milliseconds kCycleWait{200};

}  // namespace

WatchService::WatchService(std::vector<std::string> paths, std::chrono::nanoseconds interval)
    : paths_(std::move(paths)), interval_(interval) {}
WatchService::~WatchService() = default;

void WatchService::start(Controller& controller) {
  for (const auto& path : paths_) {
    const vm::Symbol* symbol = controller.symbols().find(path);
    if (symbol == nullptr) throw std::runtime_error("unknown watch path '" + path + "'");
    watches_.push_back({path, symbol, vm::ValueLiteral::layoutOf(*symbol)});
    buffer_.resize(std::max<std::size_t>(buffer_.size(), symbol->size()));
  }
  if (watches_.empty()) return;
  timer_ = std::make_unique<Pt::System::Timer>();
  timer_->setActive(controller.loop());
  timer_->timeout.connect([this, &controller] { print(controller); });
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval_).count();
  timer_->start(static_cast<int>(std::clamp<std::int64_t>(ms, 1, INT32_MAX)));
}

void WatchService::stopping(Controller&) {
  if (timer_) timer_->stop();
}

void WatchService::stop(Controller& controller) {
  timer_.reset();
  print(controller);
}

std::string WatchService::read(Controller& controller, const Watch& watch, std::vector<bool>& busy) {
  const vm::Symbol& symbol = *watch.symbol;
  // A program variable is read between two cycles of its program, so that
  // a value never shows half a cycle's work. A cycle that does not end (a
  // program standing at a breakpoint) must not hold up the main thread for
  // more than one wait per printout.
  std::unique_lock<CycleLock> cycle;
  const unsigned section = symbol.memorySection();
  if (vm::VirtualMachine::isBaseStack(section) && section < controller.programs().size()) {
    if (!busy[section]) cycle = std::unique_lock(controller.programs()[section]->cycleLock(), kCycleWait);
    if (!cycle.owns_lock()) {
      busy[section] = true;
      return "(program busy)";
    }
  }
  const auto size = symbol.size();
  if (controller.symbols().read(symbol, buffer_.data(), buffer_.size(), true, 0) != size) return "(unreadable)";
  return vm::ValueLiteral::format(watch.layout, buffer_.data());
}

void WatchService::print(Controller& controller) {
  if (watches_.empty()) return;
  std::vector<bool> busy(controller.programs().size(), false);
  std::string lines;
  for (const auto& watch : watches_) {
    lines += watch.path;
    lines += " = ";
    lines += read(controller, watch, busy);
    lines += '\n';
  }
  controller.out() << lines << std::flush;
}

ServiceType watchServiceType() {
  using namespace std::chrono_literals;
  ServiceType type;
  type.name = "watch";
  type.options = {
      {"watch", "PATH", "print PATH = VALUE at every interval and at exit (repeatable)", true, "", nullptr},
      {"watch-interval", "TIME", "interval of the watch printout (a bare number is ms)", false, "500ms",
       [](const std::string& text) { checkDuration(text, 1ms, 1ms); }},
  };
  type.create = [](const ServiceSettings& settings) -> std::unique_ptr<Service> {
    if (!settings.has("watch")) return nullptr;
    return std::make_unique<WatchService>(settings.values("watch"),
                                          parseDuration(settings.value("watch-interval"), 1ms));
  };
  return type;
}

}  // namespace kivo::host
