#pragma once

#include <string>
#include <vector>

namespace kivo::host {

class Controller;
class HostedProgram;

/// Fault reports for a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
/// SIGABRT) on a task thread. The handler may only use what is safe in a
/// signal handler: it writes a report whose fixed part was prepared at
/// start (image, fingerprint, program, task), adds the signal, the last
/// line reported and the task statistics, and then lets the signal end the
/// process as it would have. A signal on any other thread is left alone.
class FatalSignals {
public:
  /// Installs the handlers; reports go into dir. Main thread, before the
  /// tasks start. Only one controller at a time reports this way.
  static void install(Controller& controller, const std::string& dir);
  /// Restores the handlers that were there before. Main thread, after the
  /// tasks stopped.
  static void uninstall();
  /// The program whose cycle the calling thread runs; task threads.
  static void setCurrent(HostedProgram* program) noexcept;
};

}  // namespace kivo::host
