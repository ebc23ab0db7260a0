#include "ModbusDevices.h"

#include "ChangeGate.h"
#include "ImageAccess.h"

#include <kivo/host/Controller.h>
#include <kivo/host/Units.h>

#include <kivo/vm/MessageEvent.h>
#include <kivo/vm/ValueText.h>

#include <Pt/Net/Endpoint.h>
#include <Pt/System/Application.h>

#include <modbus/modbus.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kivo::host::modbus {

namespace {

constexpr std::chrono::milliseconds kLongestPause{5000};
constexpr std::chrono::milliseconds kCycleWait{100};

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::chrono::milliseconds duration(const nlohmann::json& device, const char* name, std::chrono::milliseconds fallback,
                                   const std::string& where) {
  const auto it = device.find(name);
  if (it == device.end()) return fallback;
  if (!it->is_string()) throw std::runtime_error(where + ": '" + name + "' must be a duration such as \"20ms\"");
  try {
    return std::chrono::ceil<std::chrono::milliseconds>(
        checkDuration(it->get<std::string>(), std::chrono::milliseconds(1), std::chrono::milliseconds(1)));
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(where + ": '" + name + "': " + e.what());
  }
}

unsigned number(const nlohmann::json& object, const char* name, unsigned fallback, unsigned max,
                const std::string& where) {
  const auto it = object.find(name);
  if (it == object.end()) return fallback;
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max)
    throw std::runtime_error(where + ": '" + name + "' must be a number from 0 to " + std::to_string(max));
  return static_cast<unsigned>(it->get<std::uint64_t>());
}

std::string text(const nlohmann::json& object, const char* name, const std::string& where) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    throw std::runtime_error(where + ": '" + name + "' must be a non-empty string");
  return it->get<std::string>();
}

void onlyMembers(const nlohmann::json& object, std::initializer_list<const char*> names, const std::string& where) {
  for (const auto& item : object.items()) {
    const std::string& key = item.key();
    if (std::none_of(names.begin(), names.end(), [&](const char* n) { return key == n; }))
      throw std::runtime_error(where + ": unknown member '" + key + "'");
  }
}

void post(const std::string& device, const std::string& what) {
  Pt::System::Application::instance().commitEvent(vm::MessageEvent(200, "modbus device " + device + ": " + what));
}

}  // namespace

namespace {

std::vector<DeviceConfig> readDevices(const nlohmann::json& document, const std::string& origin,
                                      const std::vector<LocatedVariable>& located, const JsonFile* file) {
  // "ORIGIN: devices[0].ranges[1]", with the line when the text is known.
  const auto place = [&](const std::string& pointer, const std::string& name) {
    return (file != nullptr ? file->where(pointer) : origin) + ": " + name;
  };
  if (!document.is_object() || !document.contains("devices") || !document["devices"].is_array())
    throw std::runtime_error(origin + ": expected an object with an array 'devices'");
  std::vector<DeviceConfig> devices;
  const auto& list = document["devices"];
  for (std::size_t d = 0; d < list.size(); ++d) {
    const std::string pointer = "/devices/" + std::to_string(d);
    const std::string name = "devices[" + std::to_string(d) + "]";
    const std::string where = place(pointer, name);
    const auto& item = list[d];
    if (!item.is_object()) throw std::runtime_error(where + ": expected an object");
    onlyMembers(item, {"name", "host", "port", "unitId", "period", "timeout", "ranges"}, where);
    DeviceConfig device;
    device.name = text(item, "name", where);
    for (const auto& other : devices)
      if (other.name == device.name) throw std::runtime_error(where + ": a second device named " + device.name);
    device.host = text(item, "host", where);
    device.port = static_cast<std::uint16_t>(number(item, "port", 502, 65535, where));
    device.unitId = static_cast<int>(number(item, "unitId", 1, 255, where));
    device.period = duration(item, "period", device.period, where);
    device.timeout = duration(item, "timeout", device.timeout, where);
    if (!item.contains("ranges") || !item["ranges"].is_array() || item["ranges"].empty())
      throw std::runtime_error(where + ": 'ranges' must be an array of at least one range");
    const auto& ranges = item["ranges"];
    for (std::size_t r = 0; r < ranges.size(); ++r) {
      const std::string rangePointer = pointer + "/ranges/" + std::to_string(r);
      const std::string rangeName = name + ".ranges[" + std::to_string(r) + "]";
      const std::string at = place(rangePointer, rangeName);
      const auto& ri = ranges[r];
      if (!ri.is_object()) throw std::runtime_error(at + ": expected an object");
      onlyMembers(ri, {"table", "address", "direction", "wordOrder", "variables"}, at);
      DeviceRange range;
      WordOrder order = WordOrder::kHighFirst;
      try {
        range.table = parseTable(text(ri, "table", at));
        if (ri.contains("wordOrder")) order = parseWordOrder(text(ri, "wordOrder", at));
      } catch (const std::invalid_argument& e) {
        throw std::runtime_error(at + ": " + e.what());
      }
      range.address = static_cast<std::uint16_t>(number(ri, "address", 0, 65535, at));
      range.input = !isWritableTable(range.table);
      if (ri.contains("direction")) {
        const std::string direction = text(ri, "direction", at);
        if (direction != "read" && direction != "write")
          throw std::runtime_error(at + ": 'direction' must be \"read\" or \"write\"");
        if (direction == "write" && range.input)
          throw std::runtime_error(at + ": " + std::string(tableName(range.table)) + " cannot be written");
        range.input = direction == "read";
      }
      if (!ri.contains("variables") || !ri["variables"].is_array() || ri["variables"].empty())
        throw std::runtime_error(at + ": 'variables' must be an array of at least one variable");
      const auto& vars = ri["variables"];
      for (std::size_t v = 0; v < vars.size(); ++v) {
        const std::string vat = place(rangePointer + "/variables/" + std::to_string(v),
                                      rangeName + ".variables[" + std::to_string(v) + "]");
        DeviceVariable variable;
        std::string name;
        if (vars[v].is_string()) {
          name = vars[v].get<std::string>();
        } else if (vars[v].is_object()) {
          onlyMembers(vars[v], {"path", "fallback"}, vat);
          name = text(vars[v], "path", vat);
          if (vars[v].contains("fallback")) {
            if (!range.input) throw std::runtime_error(vat + ": only inputs have a fallback");
            const auto& f = vars[v]["fallback"];
            if (f.is_boolean()) variable.fallbackText = f.get<bool>() ? "TRUE" : "FALSE";
            else if (f.is_number()) variable.fallbackText = f.dump();
            else throw std::runtime_error(vat + ": 'fallback' must be a number or a boolean");
          }
        } else {
          throw std::runtime_error(vat + ": expected a path, a location or an object");
        }
        if (name.empty()) throw std::runtime_error(vat + ": an empty path");
        if (name[0] == '%') {
          const auto it = std::find_if(located.begin(), located.end(),
                                       [&](const LocatedVariable& l) { return upper(l.location) == upper(name); });
          if (it == located.end())
            throw std::runtime_error(vat + ": no located variable at " + name + " in the application's manifest");
          name = it->path;
        }
        variable.entry.path = name;
        variable.entry.table = range.table;
        variable.entry.wordOrder = order;
        variable.entry.origin = vat;
        range.variables.push_back(std::move(variable));
      }
      device.ranges.push_back(std::move(range));
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

/// Places the variable at the range's offset; throws when it runs past
/// the last address.
void place(const DeviceRange& range, DeviceVariable& variable, unsigned offset) {
  MapEntry& entry = variable.entry;
  if (range.address + offset > 65535)
    throw std::runtime_error(entry.origin + " (" + entry.path + "): runs past address 65535");
  entry.address = static_cast<std::uint16_t>(range.address + offset);
}

/// Resolves a placed variable, its input rule and its fallback.
void resolveVariable(const DeviceRange& range, DeviceVariable& variable, vm::SymbolManager& symbols) {
  MapEntry& entry = variable.entry;
  entry.width = 0;
  resolveEntry(entry, symbols);
  if (range.input && entry.constant)
    throw std::runtime_error(entry.origin + " (" + entry.path + "): a CONSTANT cannot take an input");
  variable.fallback.reset();
  if (!variable.fallbackText.empty()) {
    try {
      std::array<unsigned char, 8> bytes{};
      vm::ValueText::parse(entry.dataType, variable.fallbackText, bytes.data(), entry.size);
      variable.fallback = bytes;
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(entry.origin + " (" + entry.path + "): fallback: " + e.what());
    }
  }
}

/// Sets the range's count; throws when one request cannot carry it.
void count(DeviceRange& range, unsigned places) {
  range.count = places;
  const bool bits = isBitTable(range.table);
  const unsigned max = range.input ? (bits ? MODBUS_MAX_READ_BITS : MODBUS_MAX_READ_REGISTERS)
                                   : (bits ? MODBUS_MAX_WRITE_BITS : MODBUS_MAX_WRITE_REGISTERS);
  if (range.count > max)
    throw std::runtime_error(range.variables.front().entry.origin + ": the range holds " +
                             std::to_string(range.count) + (bits ? " bits" : " registers") +
                             ", more than one request carries (" + std::to_string(max) + ")");
}

bool sameName(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

}  // namespace

std::vector<DeviceConfig> readDevices(const nlohmann::json& document, const std::string& origin,
                                      const std::vector<LocatedVariable>& located) {
  return readDevices(document, origin, located, nullptr);
}

std::vector<DeviceConfig> readDevices(const JsonFile& file, const std::vector<LocatedVariable>& located) {
  return readDevices(file.document(), file.path(), located, &file);
}

void resolveDevices(std::vector<DeviceConfig>& devices, vm::SymbolManager& symbols) {
  for (auto& device : devices) {
    for (auto& range : device.ranges) {
      unsigned offset = 0;
      for (auto& variable : range.variables) {
        place(range, variable, offset);
        resolveVariable(range, variable, symbols);
        offset += variable.entry.width;
      }
      count(range, offset);
    }
  }
}

void resolveChangedDevices(std::vector<DeviceConfig>& devices, const std::vector<const DeviceConfig*>& running,
                           vm::SymbolManager& symbols, std::vector<std::string>& faults) {
  for (auto& device : devices) {
    const auto found = std::find_if(running.begin(), running.end(),
                                    [&](const DeviceConfig* old) { return old->name == device.name; });
    const DeviceConfig* old = found == running.end() ? nullptr : *found;
    for (std::size_t r = 0; r < device.ranges.size(); ++r) {
      auto& range = device.ranges[r];
      const DeviceRange* before = nullptr;
      if (old != nullptr && r < old->ranges.size() && old->ranges[r].table == range.table &&
          old->ranges[r].address == range.address && old->ranges[r].input == range.input)
        before = &old->ranges[r];
      unsigned offset = 0;
      for (std::size_t v = 0; v < range.variables.size(); ++v) {
        auto& variable = range.variables[v];
        place(range, variable, offset);
        const DeviceVariable* was = nullptr;
        if (before != nullptr && v < before->variables.size()) {
          const auto& candidate = before->variables[v];
          if (sameName(candidate.entry.path, variable.entry.path) && candidate.fallbackText == variable.fallbackText &&
              candidate.entry.wordOrder == variable.entry.wordOrder)
            was = &candidate;
        }
        if (was == nullptr) {
          resolveVariable(range, variable, symbols);
        } else {
          const unsigned width = was->entry.width;
          try {
            resolveVariable(range, variable, symbols);
            if (variable.entry.width != width)
              throw std::runtime_error(variable.entry.origin + " (" + variable.entry.path + "): takes " +
                                       std::to_string(variable.entry.width) + " of its range's places now, " +
                                       std::to_string(width) + " before");
          } catch (const std::runtime_error& e) {
            variable.entry.symbol = nullptr;
            variable.entry.width = width;  // keeps its places in the range
            variable.fallback.reset();
            faults.push_back(e.what());
          }
        }
        offset += variable.entry.width;
      }
      count(range, offset);
    }
  }
}

/// One device's polling thread.
class ModbusDeviceService::Poller {
public:
  Poller(Controller& controller, DeviceConfig config, ChangeGate& gate)
      : config_(std::move(config)), gate_(gate), access_(controller, kCycleWait) {
    for (const auto& range : config_.ranges) {
      bits_.emplace_back(isBitTable(range.table) ? range.count : 0);
      registers_.emplace_back(isBitTable(range.table) ? 0 : range.count);
    }
  }
  ~Poller() { stop(); }

  void start() { thread_ = std::thread([this] { run(); }); }
  void stop() {
    {
      std::lock_guard guard(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    disconnect();
  }

  const DeviceConfig& config() const { return config_; }
  /// The same connection and the same ranges over the network.
  bool sameShape(const DeviceConfig& other) const {
    if (other.name != config_.name || other.host != config_.host || other.port != config_.port ||
        other.unitId != config_.unitId || other.period != config_.period || other.timeout != config_.timeout ||
        other.ranges.size() != config_.ranges.size())
      return false;
    for (std::size_t i = 0; i < other.ranges.size(); ++i) {
      const auto &a = other.ranges[i], &b = config_.ranges[i];
      if (a.table != b.table || a.address != b.address || a.input != b.input || a.count != b.count) return false;
    }
    return true;
  }
  /// While the gate is closed: exchanges the variables of a device of the
  /// same shape from now on.
  void take(DeviceConfig&& other) {
    for (std::size_t i = 0; i < config_.ranges.size(); ++i)
      config_.ranges[i].variables = std::move(other.ranges[i].variables);
  }
  /// While the gate is closed: exchanges nothing more, its variables being
  /// of the application that is going; stop() ends it.
  void retire() { retired_ = true; }

private:
  std::string where() const { return Pt::Net::Endpoint(config_.host, config_.port).toString(); }

  void run() {
    auto pause = config_.period;
    for (;;) {
      std::string error;
      const bool answered = poll(error);
      if (answered) {
        if (failing_) post(config_.name, "answering again at " + where());
        failing_ = false;
        pause = config_.period;
      } else {
        if (!failing_) {
          const bool fallbacks = applyFallbacks();
          post(config_.name, "no answer from " + where() + " (" + error + "); its inputs " +
                                 (fallbacks ? "take their fallbacks" : "keep their last values") +
                                 ", trying again");
        }
        failing_ = true;
        disconnect();
        pause = std::min(pause * 2, std::max(kLongestPause, config_.period));
      }
      std::unique_lock guard(mutex_);
      if (wake_.wait_for(guard, pause, [this] { return stop_; })) return;
    }
  }

  bool connect(std::string& error) {
    if (ctx_ != nullptr) return true;
    ctx_ = modbus_new_tcp_pi(config_.host.c_str(), std::to_string(config_.port).c_str());
    if (ctx_ == nullptr) {
      error = modbus_strerror(errno);
      return false;
    }
    modbus_set_slave(ctx_, config_.unitId);
    const auto t = config_.timeout.count();
    modbus_set_response_timeout(ctx_, static_cast<std::uint32_t>(t / 1000), static_cast<std::uint32_t>(t % 1000) * 1000);
    if (modbus_connect(ctx_) != 0) {
      error = modbus_strerror(errno);
      disconnect();
      return false;
    }
    return true;
  }

  void disconnect() {
    if (ctx_ == nullptr) return;
    modbus_close(ctx_);
    modbus_free(ctx_);
    ctx_ = nullptr;
  }

  /// One round: inputs over the network, the copies between two cycles,
  /// outputs over the network. False with the error when the device failed.
  bool poll(std::string& error) {
    if (!connect(error)) return false;
    for (std::size_t i = 0; i < config_.ranges.size(); ++i) {
      const auto& range = config_.ranges[i];
      if (!range.input) continue;
      const int n = static_cast<int>(range.count);
      int rc = -1;
      switch (range.table) {
        case Table::kCoils: rc = modbus_read_bits(ctx_, range.address, n, bits_[i].data()); break;
        case Table::kDiscreteInputs: rc = modbus_read_input_bits(ctx_, range.address, n, bits_[i].data()); break;
        case Table::kHoldingRegisters: rc = modbus_read_registers(ctx_, range.address, n, registers_[i].data()); break;
        case Table::kInputRegisters:
          rc = modbus_read_input_registers(ctx_, range.address, n, registers_[i].data());
          break;
      }
      if (rc != n) {
        error = modbus_strerror(errno);
        return false;
      }
    }
    const bool copied = exchange();
    if (!copied) return true;  // a program kept its cycle: nothing to write this round
    for (std::size_t i = 0; i < config_.ranges.size(); ++i) {
      const auto& range = config_.ranges[i];
      if (range.input) continue;
      const int n = static_cast<int>(range.count);
      const int rc = isBitTable(range.table) ? modbus_write_bits(ctx_, range.address, n, bits_[i].data())
                                             : modbus_write_registers(ctx_, range.address, n, registers_[i].data());
      if (rc != n) {
        error = modbus_strerror(errno);
        return false;
      }
    }
    return true;
  }

  /// Between two cycles: the inputs just read into the application, its
  /// outputs into the buffers. False when a cycle did not end in time.
  bool exchange() {
    ChangeGate::Pass pass(gate_);
    if (retired_) return false;
    for (const auto& range : config_.ranges)
      for (const auto& v : range.variables)
        if (v.entry.symbol != nullptr) access_.need(v.entry);
    if (!access_.lock()) return false;
    for (std::size_t i = 0; i < config_.ranges.size(); ++i) {
      const auto& range = config_.ranges[i];
      for (const auto& v : range.variables) {
        if (v.entry.symbol == nullptr) continue;  // lost in an application change
        const unsigned at = v.entry.address - range.address;
        std::array<unsigned char, 8> bytes{};
        if (range.input) {
          if (isBitTable(range.table)) bytes[0] = bits_[i][at] != 0;
          else if (!fromRegisters(v.entry, registers_[i].data() + at, bytes.data())) continue;  // out of its range
          access_.write(v.entry, bytes.data());
        } else if (access_.read(v.entry, bytes.data())) {
          if (isBitTable(range.table)) bits_[i][at] = bytes[0] != 0;
          else toRegisters(v.entry, bytes.data(), registers_[i].data() + at);
        }
      }
    }
    access_.unlock();
    return true;
  }

  /// True when the device has fallbacks (applied between two cycles).
  bool applyFallbacks() {
    ChangeGate::Pass pass(gate_);
    if (retired_) return false;
    bool any = false;
    for (const auto& range : config_.ranges)
      for (const auto& v : range.variables)
        if (v.fallback) {
          access_.need(v.entry);
          any = true;
        }
    if (!any) return false;
    // A program standing at a breakpoint gets them on a later round.
    if (!access_.lock()) return true;
    for (const auto& range : config_.ranges)
      for (const auto& v : range.variables)
        if (v.fallback) access_.write(v.entry, v.fallback->data());
    access_.unlock();
    return true;
  }

  DeviceConfig config_;
  ChangeGate& gate_;
  ImageAccess access_;
  modbus_t* ctx_ = nullptr;
  std::vector<std::vector<std::uint8_t>> bits_;
  std::vector<std::vector<std::uint16_t>> registers_;
  bool failing_ = false;
  std::atomic<bool> retired_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
};

ModbusDeviceService::ModbusDeviceService(std::vector<std::string> files)
    : files_(std::move(files)), gate_(std::make_unique<ChangeGate>()) {}

ModbusDeviceService::~ModbusDeviceService() = default;

std::vector<DeviceConfig> ModbusDeviceService::readFiles(const std::string& imagePath) const {
  std::vector<LocatedVariable> located;
  const std::string manifest = manifestPath(imagePath);
  if (std::filesystem::exists(manifest)) located = readLocatedVariables(readJsonFile(manifest), manifest);
  std::vector<DeviceConfig> devices;
  for (const auto& file : files_) {
    auto more = readDevices(JsonFile(file), located);
    for (auto& device : more) {
      for (const auto& other : devices)
        if (other.name == device.name) throw std::runtime_error(file + ": a second device named " + device.name);
      devices.push_back(std::move(device));
    }
  }
  return devices;
}

void ModbusDeviceService::start(Controller& controller) {
  std::vector<DeviceConfig> devices = readFiles(controller.imagePath());
  resolveDevices(devices, controller.symbols());
  for (auto& device : devices) pollers_.push_back(std::make_unique<Poller>(controller, std::move(device), *gate_));
  for (auto& poller : pollers_) poller->start();
}

void ModbusDeviceService::stopping(Controller&) {
  for (auto& poller : pollers_) poller->stop();
}

void ModbusDeviceService::stop(Controller&) { pollers_.clear(); }

ServiceType modbusDeviceServiceType() {
  ServiceType type;
  type.name = "modbus-device";
  type.options = {{"modbus-device", "FILE",
                   "poll the remote I/O devices of a JSON device file over Modbus TCP (repeatable)", true, "",
                   nullptr}};
  type.create = [](const ServiceSettings& settings) -> std::unique_ptr<Service> {
    if (!settings.has("modbus-device")) return nullptr;
    return std::make_unique<ModbusDeviceService>(settings.values("modbus-device"));
  };
  return type;
}

std::string ModbusDeviceService::changeRefusal(Controller&) const { return {}; }

std::string ModbusDeviceService::prepareChange(Controller&, const ChangeCandidate& next) {
  prepared_.reset();
  Prepared prepared;
  try {
    prepared.devices = readFiles(next.imagePath);
    std::vector<const DeviceConfig*> running;
    for (const auto& poller : pollers_) running.push_back(&poller->config());
    resolveChangedDevices(prepared.devices, running, next.symbols, prepared.faults);
  } catch (const std::exception& e) {
    return std::string("modbus device: ") + e.what();
  }
  prepared_ = std::move(prepared);
  return {};
}

void ModbusDeviceService::applicationChanging(Controller&) { gate_->close(); }

void ModbusDeviceService::applicationChanged(Controller& controller) {
  const std::string& name = controller.options().name;
  std::vector<std::unique_ptr<Poller>> retired, fresh;
  {
    struct Open {
      ChangeGate& gate;
      ~Open() { gate.open(); }
    } open{*gate_};
    std::optional<Prepared> prepared = std::move(prepared_);
    prepared_.reset();
    // A refused change leaves the devices and what was said of them as
    // they were.
    if (!controller.changeTaken()) return;
    if (!prepared) {
      prepared.emplace();  // nothing worked out for the application now running: no device is polled
      controller.err() << name << ": modbus device: after the application change no device is polled: the "
                                  "devices were not prepared for the new application"
                       << std::endl;
    }
    std::vector<std::unique_ptr<Poller>> kept;
    for (auto& device : prepared->devices) {
      const auto it = std::find_if(pollers_.begin(), pollers_.end(),
                                   [&](const auto& poller) { return poller->config().name == device.name; });
      if (it != pollers_.end() && (*it)->sameShape(device)) {
        (*it)->take(std::move(device));
        kept.push_back(std::move(*it));
        pollers_.erase(it);
      } else {
        fresh.push_back(std::make_unique<Poller>(controller, std::move(device), *gate_));
      }
    }
    for (auto& poller : pollers_) {
      poller->retire();
      retired.push_back(std::move(poller));
    }
    pollers_ = std::move(kept);
    for (const auto& fault : prepared->faults)
      if (std::find(said_.begin(), said_.end(), fault) == said_.end())
        controller.err() << name << ": modbus device: after the application change, " << fault
                         << "; it is no longer exchanged" << std::endl;
    said_ = std::move(prepared->faults);
  }
  // Each ends within one network timeout, exchanging nothing more.
  retired.clear();
  for (auto& poller : fresh) {
    poller->start();
    pollers_.push_back(std::move(poller));
  }
}

}  // namespace kivo::host::modbus
