// The services of the library, in the order a controller starts them. A new
// service lives in a folder of its own beside this file and joins here.
#include <kivo/host/ServiceType.h>

#include "debugger/DebugService.h"
#include "modbus/ModbusDevices.h"
#include "modbus/ModbusServer.h"
#include "remote-access/GaService.h"
#include "watch/WatchService.h"

namespace kivo::host {

const std::vector<ServiceType>& serviceTypes() {
  static const std::vector<ServiceType> kTypes = {
      watchServiceType(),
      debugServiceType(),
      remoteAccessServiceType(),
      modbus::modbusServerServiceType(),
      modbus::modbusDeviceServiceType(),
  };
  return kTypes;
}

}  // namespace kivo::host
