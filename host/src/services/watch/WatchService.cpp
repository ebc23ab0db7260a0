#include "WatchService.h"

#include <kivo/host/Controller.h>
#include <kivo/host/HostedProgram.h>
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

WatchService::WatchService(std::vector<std::string> paths, std::chrono::nanoseconds interval, Format format)
    : paths_(std::move(paths)), interval_(interval), format_(format) {}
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
  std::uint64_t cycles = 0;
  for (const auto& program : controller.programs()) cycles += program->cycles();
  if (cycles == cyclesAtPrint_) return;  // the last printout shows the end already
  print(controller);
}

std::string WatchService::changeRefusal(Controller&) const { return {}; }

void WatchService::applicationChanging(Controller&) {
  for (auto& watch : watches_) watch.symbol = nullptr;
}

void WatchService::applicationChanged(Controller& controller) {
  for (auto& watch : watches_) {
    watch.symbol = controller.symbols().find(watch.path);
    if (watch.symbol == nullptr) {
      controller.err() << controller.options().name << ": watch path '" << watch.path
                       << "' is not declared in the application any more" << std::endl;
      continue;
    }
    watch.layout = vm::ValueLiteral::layoutOf(*watch.symbol);
    buffer_.resize(std::max<std::size_t>(buffer_.size(), watch.symbol->size()));
  }
}

std::string WatchService::read(Controller& controller, const Watch& watch, std::vector<bool>& busy) {
  if (watch.symbol == nullptr) return "(not declared)";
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
  std::uint64_t cycles = 0;
  for (const auto& program : controller.programs()) cycles += program->cycles();
  std::string lines;
  if (format_ == Format::Table) {
    // Columns as wide as their path or a 12-character value, whichever is
    // wider; a longer value widens its column from then on.
    if (!headerPrinted_) {
      for (const auto& watch : watches_) {
        widths_.push_back(std::max<std::size_t>(watch.path.size(), 12));
        lines += (lines.empty() ? "" : "  ") + watch.path + std::string(widths_.back() - watch.path.size(), ' ');
      }
      while (!lines.empty() && lines.back() == ' ') lines.pop_back();
      lines += '\n';
      headerPrinted_ = true;
    }
    std::string row;
    for (std::size_t i = 0; i < watches_.size(); ++i) {
      const std::string value = read(controller, watches_[i], busy);
      widths_[i] = std::max(widths_[i], value.size());
      row += (i == 0 ? "" : "  ") + value + std::string(widths_[i] - value.size(), ' ');
    }
    while (!row.empty() && row.back() == ' ') row.pop_back();
    lines += row + '\n';
  } else {
    for (const auto& watch : watches_) {
      lines += watch.path;
      lines += " = ";
      lines += read(controller, watch, busy);
      lines += '\n';
    }
  }
  controller.out() << lines << std::flush;
  // A printout that found a program busy does not show its last values.
  cyclesAtPrint_ = std::find(busy.begin(), busy.end(), true) == busy.end() ? cycles : ~std::uint64_t{0};
}

ServiceType watchServiceType() {
  using namespace std::chrono_literals;
  ServiceType type;
  type.name = "watch";
  type.options = {
      {"watch", "PATH", "print PATH = VALUE at every interval and at exit (repeatable)", true, "", nullptr},
      {"watch-interval", "TIME", "interval of the watch printout (a bare number is ms)", false, "500ms",
       [](const std::string& text) { checkDuration(text, 1ms, 1ms); }},
      {"watch-format", "FORMAT", "lines (PATH = VALUE, for scripts) or table (a header and a row per interval)",
       false, "lines",
       [](const std::string& text) {
         if (text != "lines" && text != "table")
           throw std::invalid_argument("--watch-format must be lines or table, not " + text);
       }},
  };
  type.create = [](const ServiceSettings& settings) -> std::unique_ptr<Service> {
    if (!settings.has("watch")) return nullptr;
    return std::make_unique<WatchService>(
        settings.values("watch"), parseDuration(settings.value("watch-interval"), 1ms),
        settings.has("watch-format") && settings.value("watch-format") == "table" ? WatchService::Format::Table
                                                                                : WatchService::Format::Lines);
  };
  return type;
}

}  // namespace kivo::host
