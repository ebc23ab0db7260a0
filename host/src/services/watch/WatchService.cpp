#include "WatchService.h"

#include <kivo/host/Controller.h>
#include <kivo/host/Units.h>

#include <kivo/vm/Context.h>
#include <kivo/vm/DataType.h>
#include <kivo/vm/DebuggerContext.h>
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

template <class T>
T load(const unsigned char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

template <class T>
bool formatAs(vm::Context& context, const unsigned char* bytes, std::size_t size, std::string& text) {
  if (size != sizeof(T)) return false;
  char digits[400];
  const T value = load<T>(bytes);
  char* end;
  if constexpr (std::is_floating_point_v<T>)
    end = context.formatFloat(digits, value);
  else
    end = context.formatInt(digits, value);
  text.assign(digits, end);
  return true;
}

std::string hexBytes(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 3);
  for (std::size_t i = 0; i < size; ++i) {
    if (i != 0) text += ' ';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xf];
  }
  return text;
}

}  // namespace

std::string formatValue(vm::Context& context, int dataType, const unsigned char* bytes, std::size_t size) {
  using vm::DataType;
  std::string text;
  bool done = false;
  switch (static_cast<DataType>(dataType)) {
    case DataType::BOOL:
      if (size == 1) return bytes[0] != 0 ? "TRUE" : "FALSE";
      break;
    case DataType::SINT: done = formatAs<signed char>(context, bytes, size, text); break;
    case DataType::INT: done = formatAs<short>(context, bytes, size, text); break;
    case DataType::DINT: done = formatAs<int>(context, bytes, size, text); break;
    case DataType::LINT: done = formatAs<std::int64_t>(context, bytes, size, text); break;
    case DataType::USINT:
    case DataType::BYTE: done = formatAs<unsigned char>(context, bytes, size, text); break;
    case DataType::UINT:
    case DataType::WORD: done = formatAs<unsigned short>(context, bytes, size, text); break;
    case DataType::UDINT:
    case DataType::DWORD: done = formatAs<unsigned>(context, bytes, size, text); break;
    case DataType::ULINT:
    case DataType::LWORD: done = formatAs<std::uint64_t>(context, bytes, size, text); break;
    case DataType::ENUM:
      done = formatAs<signed char>(context, bytes, size, text) || formatAs<short>(context, bytes, size, text) ||
             formatAs<int>(context, bytes, size, text) || formatAs<std::int64_t>(context, bytes, size, text);
      break;
    case DataType::REAL: done = formatAs<float>(context, bytes, size, text); break;
    case DataType::LREAL: done = formatAs<double>(context, bytes, size, text); break;
    default: break;
  }
  return done ? text : hexBytes(bytes, size);
}

WatchService::WatchService(std::vector<std::string> paths, std::chrono::nanoseconds interval)
    : paths_(std::move(paths)), interval_(interval) {}
WatchService::~WatchService() = default;

void WatchService::start(Controller& controller) {
  for (const auto& path : paths_) {
    const vm::Symbol* symbol = controller.symbols().find(path);
    if (symbol == nullptr) throw std::runtime_error("unknown watch path '" + path + "'");
    watches_.push_back({path, symbol});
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

std::string WatchService::read(Controller& controller, vm::Context& context, const vm::Symbol& symbol,
                               std::vector<bool>& busy) {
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
  return formatValue(context, symbol.dataType(), buffer_.data(), size);
}

void WatchService::print(Controller& controller) {
  if (watches_.empty()) return;
  vm::Context& context = *controller.programs().front()->machine().context();
  std::vector<bool> busy(controller.programs().size(), false);
  std::string lines;
  for (const auto& watch : watches_) {
    lines += watch.path;
    lines += " = ";
    lines += read(controller, context, *watch.symbol, busy);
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
