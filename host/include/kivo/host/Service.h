#pragma once

#include <kivo/host/Api.h>

#include <string>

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

  /// Why this service cannot follow a change of the running application
  /// (Controller::changeApplication), which is then refused; empty when it
  /// can. A service that keeps nothing of the application (its unit, its
  /// symbols, its programs or machines) across its hooks answers empty;
  /// this default refuses.
  virtual std::string changeRefusal(Controller& controller) const;
  /// An application change is about to switch: drop everything that
  /// refers to the running application (symbols, programs, machines) and
  /// keep no other thread in it until applicationChanged(). The tasks
  /// still run. An exception refuses the change, after
  /// applicationChanged() was called on every service that saw this.
  virtual void applicationChanging(Controller& controller);
  /// The controller holds the new application (unit(), symbols(),
  /// programs() are the new ones) and its tasks run it; take up what
  /// applicationChanging() dropped. Also called after a change that was
  /// refused, then with the old application still in place. What it
  /// throws is reported; the change stays.
  virtual void applicationChanged(Controller& controller);
};

}  // namespace kivo::host
