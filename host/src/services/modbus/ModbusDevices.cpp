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

std::vector<DeviceConfig> readDevices(const nlohmann::json& document, const std::string& origin,
                                      const std::vector<LocatedVariable>& located) {
  if (!document.is_object() || !document.contains("devices") || !document["devices"].is_array())
    throw std::runtime_error(origin + ": expected an object with an array 'devices'");
  std::vector<DeviceConfig> devices;
  const auto& list = document["devices"];
  for (std::size_t d = 0; d < list.size(); ++d) {
    const std::string where = origin + ": devices[" + std::to_string(d) + "]";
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
      const std::string at = where + ".ranges[" + std::to_string(r) + "]";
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
        const std::string vat = at + ".variables[" + std::to_string(v) + "]";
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

void resolveDevices(std::vector<DeviceConfig>& devices, vm::SymbolManager& symbols) {
  for (auto& device : devices) {
    for (auto& range : device.ranges) {
      unsigned offset = 0;
      for (auto& variable : range.variables) {
        MapEntry& entry = variable.entry;
        if (range.address + offset > 65535)
          throw std::runtime_error(entry.origin + " (" + entry.path + "): runs past address 65535");
        entry.address = static_cast<std::uint16_t>(range.address + offset);
        resolveEntry(entry, symbols);
        if (range.input && entry.constant)
          throw std::runtime_error(entry.origin + " (" + entry.path + "): a CONSTANT cannot take an input");
        if (!variable.fallbackText.empty()) {
          try {
            std::array<unsigned char, 8> bytes{};
            vm::ValueText::parse(entry.dataType, variable.fallbackText, bytes.data(), entry.size);
            variable.fallback = bytes;
          } catch (const std::invalid_argument& e) {
            throw std::runtime_error(entry.origin + " (" + entry.path + "): fallback: " + e.what());
          }
        }
        offset += entry.width;
      }
      range.count = offset;
      const bool bits = isBitTable(range.table);
      const unsigned max = range.input ? (bits ? MODBUS_MAX_READ_BITS : MODBUS_MAX_READ_REGISTERS)
                                       : (bits ? MODBUS_MAX_WRITE_BITS : MODBUS_MAX_WRITE_REGISTERS);
      if (range.count > max)
        throw std::runtime_error(range.variables.front().entry.origin + ": the range holds " +
                                 std::to_string(range.count) + (bits ? " bits" : " registers") +
                                 ", more than one request carries (" + std::to_string(max) + ")");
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

  /// While the gate is closed: resolves every variable again by its path
  /// against the application now running. One whose path is gone, whose
  /// new type takes other registers than its place in the range, or whose
  /// fallback the new type cannot take is left out of the exchanges, with
  /// a line in faults.
  void resolveAgain(vm::SymbolManager& symbols, std::vector<std::string>& faults) {
    for (auto& range : config_.ranges) {
      for (auto& variable : range.variables) {
        MapEntry& entry = variable.entry;
        const unsigned width = entry.width;
        try {
          resolveEntry(entry, symbols);
          if (entry.width != width)
            throw std::runtime_error(entry.origin + " (" + entry.path + "): takes " + std::to_string(entry.width) +
                                     " of its range's places now, " + std::to_string(width) + " before");
          if (range.input && entry.constant)
            throw std::runtime_error(entry.origin + " (" + entry.path + "): a CONSTANT cannot take an input");
          variable.fallback.reset();
          if (!variable.fallbackText.empty()) {
            std::array<unsigned char, 8> bytes{};
            try {
              vm::ValueText::parse(entry.dataType, variable.fallbackText, bytes.data(), entry.size);
            } catch (const std::invalid_argument& e) {
              throw std::runtime_error(entry.origin + " (" + entry.path + "): fallback: " + e.what());
            }
            variable.fallback = bytes;
          }
        } catch (const std::runtime_error& e) {
          entry.symbol = nullptr;
          entry.width = width;  // keeps its place in the range
          variable.fallback.reset();
          faults.push_back(e.what());
        }
      }
    }
  }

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
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
};

ModbusDeviceService::ModbusDeviceService(std::vector<std::string> files)
    : files_(std::move(files)), gate_(std::make_unique<ChangeGate>()) {}

ModbusDeviceService::~ModbusDeviceService() = default;

void ModbusDeviceService::start(Controller& controller) {
  std::vector<LocatedVariable> located;
  const std::string manifest = manifestPath(controller.imagePath());
  if (std::filesystem::exists(manifest)) located = readLocatedVariables(readJsonFile(manifest), manifest);
  std::vector<DeviceConfig> devices;
  for (const auto& file : files_) {
    auto more = readDevices(readJsonFile(file), file, located);
    for (auto& device : more) {
      for (const auto& other : devices)
        if (other.name == device.name) throw std::runtime_error(file + ": a second device named " + device.name);
      devices.push_back(std::move(device));
    }
  }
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

void ModbusDeviceService::applicationChanging(Controller&) { gate_->close(); }

void ModbusDeviceService::applicationChanged(Controller& controller) {
  struct Open {
    ChangeGate& gate;
    ~Open() { gate.open(); }
  } open{*gate_};
  std::vector<std::string> faults;
  for (auto& poller : pollers_) poller->resolveAgain(controller.symbols(), faults);
  for (const auto& fault : faults)
    controller.err() << controller.options().name << ": modbus device: after the application change, " << fault
                     << "; it is no longer exchanged" << std::endl;
}

}  // namespace kivo::host::modbus
