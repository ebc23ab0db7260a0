#pragma once

#include <modbus/modbus.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

namespace kivo::host::modbus::test {

struct ContextFree {
  void operator()(modbus_t* ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
  }
};
/// A libmodbus TCP client, closed and freed with its handle.
using Client = std::unique_ptr<modbus_t, ContextFree>;

/// A client connected to the server on 127.0.0.1:port, answers awaited 2 s.
inline Client connect(int port) {
  Client c(modbus_new_tcp("127.0.0.1", port));
  modbus_set_response_timeout(c.get(), 2, 0);
  if (modbus_connect(c.get()) != 0) ADD_FAILURE() << "connect: " << modbus_strerror(errno);
  return c;
}

}  // namespace kivo::host::modbus::test
