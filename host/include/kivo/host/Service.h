#pragma once

#include <kivo/host/Api.h>

#include <string>

namespace kivo::vm {
class MessageEvent;
class SymbolManager;
class Unit;
}  // namespace kivo::vm

namespace kivo::host {

class Controller;

/// The application a change is to switch to, loaded, bound and laid out
/// beside the running one (Service::prepareChange); the references hold
/// for the call. When the change is taken, the unit and the symbol manager
/// become the controller's unit() and symbols() (the path its imagePath()),
/// so what a service resolves against them stays valid; when it is refused
/// they are gone once changeApplication() returns.
struct ChangeCandidate {
  /// Its unit image, absolute; the native image and manifest lie beside it.
  const std::string& imagePath;
  vm::Unit& unit;
  /// Its programs' memory sections are their positions in the new run
  /// order, as in Controller::programs() after the switch.
  vm::SymbolManager& symbols;
};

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
  /// The new application is ready and nothing is switched yet: work out
  /// against it what applicationChanged() takes up, and answer why the
  /// change must be refused (empty when it may go on). Called on every
  /// service after the change passed the policy, before
  /// applicationChanging(); an exception refuses it too. When the change
  /// is refused later on, nothing tells the service so besides
  /// applicationChanged() (after applicationChanging()) or the next
  /// prepareChange(). This default prepares nothing.
  virtual std::string prepareChange(Controller& controller, const ChangeCandidate& next);
  /// An application change is about to switch: drop everything that
  /// refers to the running application (symbols, programs, machines) and
  /// keep no other thread in it until applicationChanged(). The tasks
  /// still run. An exception refuses the change, after
  /// applicationChanged() was called on every service that saw this.
  virtual void applicationChanging(Controller& controller);
  /// The controller holds the new application (unit(), symbols(),
  /// programs() are the new ones) and its tasks run it; take up what
  /// applicationChanging() dropped. Also called after a change that was
  /// refused, then with the old application still in place
  /// (Controller::changeTaken() tells the two apart). What it throws is reported;
  /// the change stays.
  virtual void applicationChanged(Controller& controller);
};

}  // namespace kivo::host
