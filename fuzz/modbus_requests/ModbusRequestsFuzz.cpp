// Feeds arbitrary bytes to the Modbus server's request handling as
// everything one client sends on a connection: libmodbus cuts them into
// requests as it does for a socket, and each goes to the handler that
// kivo-run --modbus runs, over the Demo example with variables of every
// table and width mapped. Nothing may crash, hang, or touch memory outside
// the application's memories.
#include "ModbusMap.h"
#include "ReadCache.h"
#include "RequestHandler.h"

#include <kivo/host/Controller.h>

#include <modbus/modbus.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace kivo::host::modbus;

struct Served {
  Served() : host(options(), out, err) {
    host.load();
    map = ModbusMap::build({}, readMapEntries(nlohmann::json::parse(R"({"variables": [
      {"path": "Main.cycle", "table": "holding-registers", "address": 0},
      {"path": "Main.ramp", "table": "holding-registers", "address": 2, "wordOrder": "low-first"},
      {"path": "Main.history[0]", "table": "holding-registers", "address": 4},
      {"path": ".gTotalCycles", "table": "holding-registers", "address": 5},
      {"path": "Main.motor.level", "table": "input-registers", "address": 0},
      {"path": "Main.onDelay.ET", "table": "input-registers", "address": 1},
      {"path": "Main.toggle", "table": "coils", "address": 0},
      {"path": "Main.started", "table": "coils", "address": 1},
      {"path": "Main.delayDone", "table": "discrete-inputs", "address": 0}]})"),
                                              "fuzz"),
                            host.symbols());
  }
  static kivo::host::ControllerOptions options() {
    kivo::host::ControllerOptions o;
    o.image = KIVO_DEMO_IMAGE;
    return o;
  }
  std::ostringstream out, err;
  kivo::host::Controller host;
  ModbusMap map;
  ServerOptions server;
};

Served& served() {
  static Served* instance = new Served;  // lives for the whole run
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  Served& s = served();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  // The client's side: everything at once, then its end; answers are
  // drained as they come so that the server never blocks on a full buffer.
  if (size > 0 && write(pair[0], data, size) != static_cast<ssize_t>(size)) std::abort();
  shutdown(pair[0], SHUT_WR);
  fcntl(pair[0], F_SETFL, O_NONBLOCK);
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
  modbus_set_socket(ctx, pair[1]);
  modbus_set_indication_timeout(ctx, 0, 10000);
  modbus_set_byte_timeout(ctx, 0, 10000);
  modbus_set_response_timeout(ctx, 0, 1000);  // the pause before answering a malformed request
  {
    ReadCache cache(s.host, s.map, std::chrono::milliseconds(1));
    RequestHandler handler(s.host, s.map, s.server, cache, ctx);
    std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    std::uint8_t sink[1024];
    for (;;) {
      const int length = modbus_receive(ctx, request);
      if (length < 0) break;
      if (length > 0 && !handler.answer(request, length)) break;
      while (read(pair[0], sink, sizeof sink) > 0) {
      }
    }
  }
  modbus_free(ctx);
  close(pair[0]);
  close(pair[1]);
  return 0;
}
