#pragma once

#include "ModbusMap.h"

#include <kivo/host/Api.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace kivo::host {
class Controller;
}

namespace kivo::host::modbus {

/// Copies the values of map entries in and out of the application between
/// two cycles: it holds the cycle lock of every program whose memory an
/// entry lies in (every program for a global, as any of them may use it),
/// taken in program order with one bounded wait, and only for the copies.
/// One per thread; the controller and the entries must outlive it.
class KIVO_HOST_API ImageAccess {
public:
  ImageAccess(Controller& controller, std::chrono::milliseconds cycleWait);
  ~ImageAccess();
  ImageAccess(const ImageAccess&) = delete;
  ImageAccess& operator=(const ImageAccess&) = delete;

  /// Marks the programs the entry needs for the next lock().
  void need(const MapEntry& entry);
  /// Takes the cycle locks marked since the last unlock(); false, holding
  /// none, when a cycle does not end within the wait (a program standing
  /// at a breakpoint).
  bool lock();
  void unlock();

  /// Under lock(): the entry's bytes, at most 8.
  bool read(const MapEntry& entry, unsigned char* bytes) const;
  bool write(const MapEntry& entry, const unsigned char* bytes) const;

private:
  Controller& controller_;
  std::chrono::milliseconds cycleWait_;
  std::vector<bool> needed_;
  std::vector<std::size_t> held_;
};

}  // namespace kivo::host::modbus
