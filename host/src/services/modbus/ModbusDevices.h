#pragma once

#include "ModbusMap.h"

#include <kivo/host/Api.h>
#include <kivo/host/Service.h>
#include <kivo/host/ServiceType.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::host {
class Controller;
}

namespace kivo::host::modbus {

class ChangeGate;

/// A variable a device range carries, at consecutive addresses.
struct DeviceVariable {
  MapEntry entry;
  /// What an input takes while its device does not answer; none keeps
  /// the last value.
  std::optional<std::array<unsigned char, 8>> fallback;
  std::string fallbackText;  ///< as written in the file, checked on resolve
};

/// Consecutive coils, inputs or registers of a device.
struct DeviceRange {
  Table table = Table::kHoldingRegisters;
  std::uint16_t address = 0;
  /// Read from the device into the application; otherwise written from it.
  bool input = true;
  std::vector<DeviceVariable> variables;
  unsigned count = 0;  ///< bits or registers, once resolved
};

/// One remote I/O device as a device file describes it:
///   {"devices": [{"name": "rack1", "host": "10.0.0.7", "port": 502,
///     "unitId": 1, "period": "20ms", "timeout": "200ms",
///     "ranges": [{"table": "discrete-inputs", "address": 0,
///                 "variables": ["%IX0.0", {"path": "Main.stop", "fallback": true}]},
///                {"table": "holding-registers", "address": 10,
///                 "variables": ["%QW0", "Main.speed"]}]}]}
/// Discrete inputs and input registers are read into the application;
/// coils and holding registers are written from it unless the range says
/// "direction": "read". A variable is a path or a location of the
/// manifest's located variables.
struct DeviceConfig {
  std::string name;
  std::string host;
  std::uint16_t port = 502;
  int unitId = 1;
  std::chrono::milliseconds period{100};
  std::chrono::milliseconds timeout{500};
  std::vector<DeviceRange> ranges;
};

/// Reads a device file. Locations are resolved with located (the
/// manifest's). Throws std::runtime_error naming origin and the entry.
KIVO_HOST_API std::vector<DeviceConfig> readDevices(const nlohmann::json& document, const std::string& origin,
                                                    const std::vector<LocatedVariable>& located);
/// The same for a file, each entry named "FILE:LINE: devices[0]...".
KIVO_HOST_API std::vector<DeviceConfig> readDevices(const JsonFile& file, const std::vector<LocatedVariable>& located);
/// Resolves every variable of the devices and checks it fits its table
/// and range limits. Throws std::runtime_error naming the entry.
KIVO_HOST_API void resolveDevices(std::vector<DeviceConfig>& devices, vm::SymbolManager& symbols);
/// Resolves the devices as their files read at an application change,
/// against the new application's symbols. A variable that keeps its place
/// (the same device, range and position as in running, the same path and
/// fallback) but whose path is gone, whose new type takes other places
/// than before, or whose fallback the type cannot take is left out with a
/// line in faults, keeping its places in the range; any other fault, that
/// of a variable the files add or edit among them, throws as
/// resolveDevices() does.
KIVO_HOST_API void resolveChangedDevices(std::vector<DeviceConfig>& devices,
                                         const std::vector<const DeviceConfig*>& running, vm::SymbolManager& symbols,
                                         std::vector<std::string>& faults);

/// Polls remote I/O devices over Modbus TCP (--modbus-device): one thread
/// per device reads its inputs over the network, then copies them into
/// the application and its outputs out of it between two cycles (the
/// cycle locks held only for the copies), then writes the outputs over
/// the network. A device that stops answering is reported once as a
/// message "[200] modbus device NAME: ...", its inputs keep their values
/// or take their fallbacks, and it is tried again with a growing pause (up
/// to 5 s); its return is reported too.
class KIVO_HOST_API ModbusDeviceService final : public Service {
public:
  explicit ModbusDeviceService(std::vector<std::string> files);
  ~ModbusDeviceService() override;

  void start(Controller& controller) override;
  /// Ends the polling threads while the tasks still run; each ends within
  /// one network timeout.
  void stopping(Controller& controller) override;
  void stop(Controller& controller) override;
  /// Follows an application change. Before the switch it reads the device
  /// files again (locations by the new manifest) and resolves them against
  /// the new application; a file that no longer reads, or a variable it
  /// adds or edits that does not resolve, refuses the change with the file
  /// and line. During the switch it holds the exchanges with the
  /// application. A change taken goes on with the devices as the files
  /// say now: a device whose connection and ranges stay keeps its
  /// connection and polling thread, another one is polled anew, one no
  /// longer in the files stops. A variable kept in place whose path is gone
  /// or whose new type takes other registers is named once and no longer
  /// exchanged; the rest go on. A refused change leaves all as it was.
  std::string changeRefusal(Controller& controller) const override;
  std::string prepareChange(Controller& controller, const ChangeCandidate& next) override;
  void applicationChanging(Controller& controller) override;
  void applicationChanged(Controller& controller) override;

private:
  class Poller;
  struct Prepared {
    std::vector<DeviceConfig> devices;
    std::vector<std::string> faults;
  };
  /// The devices of the files, locations by the manifest beside imagePath.
  std::vector<DeviceConfig> readFiles(const std::string& imagePath) const;

  std::vector<std::string> files_;
  std::unique_ptr<ChangeGate> gate_;
  std::vector<std::unique_ptr<Poller>> pollers_;
  std::optional<Prepared> prepared_;
  /// The faults said for the devices polled now, each said once.
  std::vector<std::string> said_;
};

/// --modbus-device FILE (repeatable).
KIVO_HOST_API ServiceType modbusDeviceServiceType();

}  // namespace kivo::host::modbus
