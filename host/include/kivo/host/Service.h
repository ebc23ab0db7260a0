#pragma once

#include <kivo/host/Api.h>

namespace kivo::vm {
class MessageEvent;
}

namespace kivo::host {

class Controller;

/// A service that runs beside the programs (a debugger server, a
/// remote-access server, the watches). The controller owns it and calls
/// its hooks on its main thread: start in the order services were added,
/// stopping and stop in the reverse order. A service reads program memory
/// only under that program's cycle lock (HostedProgram::cycleLock) and
/// the global memories only under the unit's global lock, and never keeps
/// a cycle waiting on the network.
class KIVO_HOST_API Service {
public:
  virtual ~Service();
  /// After the programs are loaded and their machines set up, before the
  /// tasks start. An exception aborts the start-up.
  virtual void start(Controller& controller) = 0;
  /// A stop was asked for and the tasks still run: release anything that
  /// would keep a cycle from ending (a program standing at a breakpoint).
  virtual void stopping(Controller& controller);
  /// After the tasks have stopped and the machines have ended, before the
  /// programs are unloaded.
  virtual void stop(Controller& controller) = 0;
  /// A message that compiled code posted, in the order posted, after the
  /// controller printed it; only between start and stop.
  virtual void message(Controller& controller, const vm::MessageEvent& event);
};

}  // namespace kivo::host
