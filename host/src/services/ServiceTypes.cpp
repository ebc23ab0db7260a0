// The services of the library, in the order a controller starts them. A new
// service lives in a folder of its own beside this file and joins here.
#include <kivo/host/ServiceType.h>

#include "debugger/DebugService.h"
#include "http/HttpService.h"
#include "modbus/ModbusDevices.h"
#include "modbus/ModbusServer.h"
#include "remote-access/GaService.h"
#include "stats/StatsService.h"
#include "watch/WatchService.h"

namespace kivo::host {

const std::vector<ServiceType>& serviceTypes() {
  static const std::vector<ServiceType> kTypes = {
      watchServiceType(),
      statsServiceType(),
      debugServiceType(),
      remoteAccessServiceType(),
      modbus::modbusServerServiceType(),
      modbus::modbusDeviceServiceType(),
      httpServiceType(),
  };
  return kTypes;
}

}  // namespace kivo::host
