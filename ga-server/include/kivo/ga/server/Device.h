#pragma once

#include <kivo/vm/ProgramInfo.h>

#include <Pt/System/Mutex.h>
#include <Pt/ThreadSafety.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kivo::vm {
class Unit;
}

namespace kivo::ga::server {

/// What a remote-access server serves: the host's loaded and running
/// application. The host implements it; the server calls it on its own
/// thread only, so start(), stop(), isRunning() and the program locks must
/// be safe against the host's threads. unit(), image() and programs() stay
/// the same for the server's whole life, and so do the addresses of the
/// programs' variables.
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

  /// Keep program n's memory still until unlockProgram(n): by default its
  /// instance's mutex(). A host whose cycles run under a lock of their own
  /// takes that one too. False, holding nothing, when the memory cannot be
  /// held still now (a program standing at a breakpoint, say): the request
  /// is refused. The server holds no other lock meanwhile.
  // Held across two calls: beyond what the lock analysis follows.
  virtual bool lockProgram(std::size_t n) KIVO_NO_THREAD_SAFETY_ANALYSIS {
    programs()[n]->mutex().lock();
    return true;
  }
  virtual void unlockProgram(std::size_t n) noexcept KIVO_NO_THREAD_SAFETY_ANALYSIS {
    programs()[n]->mutex().unlockNoThrow();
  }
};

}  // namespace kivo::ga::server
