#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kivo::vm {
class ProgramInfo;
class Unit;
}  // namespace kivo::vm

namespace kivo::ga::server {

/// What a remote-access server serves: the host's loaded and running
/// application. The host implements it; the server calls it on its own
/// thread only, so start(), stop() and isRunning() must be safe against
/// the host's threads. unit(), image() and programs() stay the same for the
/// server's whole life.
class Device {
public:
  virtual ~Device() = default;

  virtual vm::Unit& unit() = 0;
  /// The exact bytes of the loaded unit image file.
  virtual std::span<const unsigned char> image() const = 0;
  /// The running program instances in the host's order: the order of the
  /// program list, whose positions are the memory section numbers.
  virtual const std::vector<vm::ProgramInfo*>& programs() const = 0;
  /// Resume and pause the programs' tasks (their memories stay). False
  /// when the host cannot do it now; the client is then refused.
  virtual bool start() = 0;
  virtual bool stop() = 0;
  virtual bool isRunning() const = 0;
};

}  // namespace kivo::ga::server
