#pragma once

#include <kivo/host/Api.h>
#include <kivo/host/ControllerOptions.h>
#include <kivo/host/HostedProgram.h>
#include <kivo/host/Service.h>
#include <kivo/host/StateTransfer.h>

#include <Pt/Connectable.h>
#include <Pt/System/FileVersion.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Pt::System {
class MainLoop;
class Mutex;
class Timer;
}  // namespace Pt::System
namespace kivo::vm {
class MessageEvent;
class SymbolManager;
class Unit;
}  // namespace kivo::vm

namespace kivo::host {

class PersistFile;
class PersistWriter;
class TaskStatisticsBlock;

/// A changed application to take over from the running one.
struct ApplicationChange {
  /// The new unit image; its native image and manifest lie beside it.
  std::string image;
  /// The programs of the new application to run, in this order; empty runs
  /// every program it has. None: those ControllerOptions::programs names.
  std::optional<std::vector<std::string>> programs;
  /// The periods of the new application's programs that run at a period
  /// of their own, as ControllerOptions::programPeriods; the others run
  /// at ControllerOptions::period.
  std::map<std::string, std::chrono::nanoseconds> programPeriods;
  /// Refuse a change that would drop or reset a variable.
  bool strict = false;
  /// The longest the change waits for the running cycles to end.
  std::chrono::milliseconds cycleWait{1000};
};

/// Where the running application takes its changes from while it runs:
/// one unit image, its native image and manifest beside it, named by the
/// process that hosts the controller (kivo-run --online-change). A change
/// is only ever taken from there, whoever asks for it.
struct OnlineChangeSource {
  std::string image;
  /// Refuse a change that would drop or reset a variable.
  bool strict = false;
  /// The change of the image: its programs and their periods (from its
  /// manifest). None: the image alone, ApplicationChange's defaults.
  std::function<ApplicationChange(const std::string& image)> prepare;
  /// Also take a change whenever the image is replaced, as a build renames
  /// a new one into place (the file's inode and time looked at every poll).
  bool watch = false;
  std::chrono::milliseconds poll{100};
};

/// What a change from the OnlineChangeSource came to.
struct OnlineChangeOutcome {
  bool taken = false;
  /// What the change did, or would do (a dry run), with each variable.
  TransferReport report;
  /// Why the change was not taken (empty when taken, or a dry run ran).
  std::string error;
  /// How long the change held the tasks, when taken.
  std::chrono::nanoseconds pause{};
};

/// The hosting process of one application, for a command line such as
/// kivo-run or a controller process that embeds the kit: it loads the unit
/// image, binds the programs, attaches a symbol manager, runs each program
/// in a machine of its own on a cyclic task, runs the services beside them, delivers the messages of compiled code in
/// the order they were posted, saves the persistent globals at every
/// persist interval and shuts everything down in order, saving them once
/// more on the way out.
///
/// The controller lives on the thread that creates it (the main thread), which
/// runs the application's event loop in run(); messages, watches and timers
/// are handled there. requestStop(), pauseTasks(), resumeTasks() and the
/// read-only accessors may be called from any thread once load() returned.
/// Memory of the application is reached under its locks: the unit's global
/// mutex for the global memories, a program's cycleLock() for its
/// program's memory.
class KIVO_HOST_API Controller : public Pt::Connectable {
public:
  /// Messages and what services print go to out, errors and warnings to err.
  Controller(ControllerOptions options, std::ostream& out, std::ostream& err);
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  /// Reads the image, loads the unit with every declaration, binds the
  /// programs, attaches the symbol manager, sets up one machine per
  /// program with its task, and restores the persistent globals from the
  /// persist file if it exists. Throws std::exception with a text for the
  /// user on any failure; the controller can then only be destroyed.
  void load();
  /// Adds a service; its hooks run in the order services were added
  /// (stopping and stop in the reverse order). Only before start().
  void addService(std::unique_ptr<Service> service);
  /// Starts the services, then the tasks, in program order.
  void start();
  /// Runs the event loop until a stop is asked for, then shuts down.
  /// Returns the process's exit status: 0, 2 after a runtime error, 3 after
  /// the watchdog stopped the run (WatchdogAction::StopAll).
  int run();
  /// Asks run() to end. Any thread, any time; later calls do nothing more.
  void requestStop();
  /// Stops the tasks, ends the machines, stops the services, delivers the
  /// messages still queued and saves the persistent globals. Done once;
  /// run() and the destructor call it.
  void shutdown();

  const ControllerOptions& options() const { return options_; }
  /// The unit image as read from the file, and the file's absolute path.
  const std::vector<unsigned char>& imageBytes() const { return imageBytes_; }
  const std::string& imagePath() const { return imagePath_; }
  vm::Unit& unit() { return *unit_; }
  vm::SymbolManager& symbols() { return *symbols_; }
  /// The task statistics as the read-only program __tasks, attached to
  /// symbols() after the programs (its section is programs().size()).
  TaskStatisticsBlock& taskStatistics() { return *taskStatistics_; }
  /// The programs in run order (the order of --program, or the unit's).
  const std::vector<std::unique_ptr<HostedProgram>>& programs() const { return programs_; }
  /// The unit's global lock, guarding both global memories.
  Pt::System::Mutex& globalMutex();
  /// The application's event loop, run by run() on the main thread.
  Pt::System::MainLoop& loop();
  std::ostream& out() { return out_; }
  std::ostream& err() { return err_; }

  /// Makes every task skip its cycles from now on and waits at most
  /// `limit` for the cycles that are running to end; true when they all
  /// ended in time. The pause holds either way: no cycle starts after this
  /// returned, and a cycle that cannot end yet (a program standing at a
  /// breakpoint) finishes when it is let go.
  bool pauseTasks(std::chrono::milliseconds limit);
  /// Lets the tasks run their cycles again.
  void resumeTasks();
  bool tasksPaused() const;

  /// Loads the application of the change beside the running one, the way
  /// changeApplication() does, and answers what it would do with each
  /// variable (whatever the change's policy); nothing of the running
  /// application is touched. Throws std::runtime_error when the new
  /// application does not load or bind, or once services run, when one
  /// of them would refuse it (Service::prepareChange). Main thread, once
  /// load() returned.
  TransferReport checkChange(const ApplicationChange& change);
  /// Replaces the running application by a changed one between two cycles.
  /// The new one is loaded, bound and laid out completely beside the
  /// running one (its own unit, native image, memory budget, symbol
  /// manager, machines), its state worked out from the running one by
  /// path and type (StateTransfer). Then every task is held at the same
  /// cycle boundary (it takes each program's cycle lock), the state is
  /// moved over and each program goes on with the new code from its next
  /// cycle, its cycle count and statistics running on: a cycle due
  /// meanwhile starts late, none is skipped. A program only the new
  /// application has starts on a task of its own; one it no longer has
  /// stops and its machine ends, which cleans up the libraries its code
  /// bound at run time that no running program binds (a cleanup that throws
  /// is written to the error stream); a program whose period changed goes
  /// on on a new task at the new period. Services follow through their
  /// application-change hooks.
  /// The old application's native images are closed, and its unit
  /// released, only once no task can be inside them. The persistent
  /// globals are saved from the new memory from then on.
  ///
  /// Throws std::runtime_error with the reason, the old application
  /// running on untouched, when the new one does not load or bind, names
  /// none of the programs asked for, when a strict change would drop or
  /// reset a variable, when a service cannot follow, or when a cycle does
  /// not end within change.cycleWait (a program standing at a
  /// breakpoint). Returns the transfer report. Main thread, after start().
  TransferReport changeApplication(const ApplicationChange& change);
  /// Lets the application be changed while it runs, from this source
  /// only; before start().
  void setOnlineChange(OnlineChangeSource source);
  /// The source of online changes; nullptr when they are not allowed.
  const OnlineChangeSource* onlineChange() const { return onlineChange_ ? &*onlineChange_ : nullptr; }
  /// Takes the application at the source's image now (changeApplication
  /// with the source's change and policy), or with dryRun only answers
  /// what the change would do (checkChange). A change taken or refused is
  /// said on the error stream, with `asker` ("the web API") when given.
  /// Never throws for a change that cannot be taken: the outcome says why.
  /// Main thread, after start().
  OnlineChangeOutcome takeOnlineChange(bool dryRun = false, const std::string& asker = {});
  /// Runs takeOnlineChange() on the main loop, after what was posted
  /// before, and hands its outcome to done there. Any thread. done is not
  /// called when the controller shuts down first.
  void requestOnlineChange(bool dryRun, std::string asker, std::function<void(const OnlineChangeOutcome&)> done);
  /// While the services' applicationChanged() hooks run: whether the
  /// change was taken (false after one refused once applicationChanging()
  /// had run, the old application still in place). Main thread.
  bool changeTaken() const { return changeTaken_; }
  /// Application changes taken so far.
  std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }
  /// How long the last change taken held the tasks: from the first cycle
  /// lock taken to the last one let go.
  std::chrono::nanoseconds lastChangePause() const { return std::chrono::nanoseconds(lastPause_.load()); }

  /// True once a program ended the run with a runtime error or the
  /// watchdog stopped it.
  bool failed() const { return failure_.load(std::memory_order_acquire) != 0; }

  /// Writes "NAME: text" to the error stream on the main thread, after
  /// what was posted before. Any thread.
  void report(const std::string& text);

private:
  friend class HostedProgram;
  struct Staged;

  /// The application of the image, loaded, bound and laid out beside the
  /// running one.
  std::unique_ptr<Staged> stage(const std::string& image, const std::vector<std::string>& programs,
                                const std::map<std::string, std::chrono::nanoseconds>& periods);
  /// A period of a program: its own, else the common one.
  std::chrono::nanoseconds periodOf(const std::string& program,
                                    const std::map<std::string, std::chrono::nanoseconds>& periods) const;
  /// Asks every started service to prepare for the staged application;
  /// throws the first refusal.
  void prepareServices(const Staged& staged);
  void makeTask(HostedProgram& program, std::chrono::nanoseconds period);
  void startWatchdogTimer();

  void readImage();
  void loadPrograms();
  /// Gives each program its watchdog: the options', else the manifest's.
  void setWatchdogs();
  void setUpMachines();
  void restorePersistent();
  void startSaving();
  std::unique_ptr<PersistWriter> makePersistWriter(PersistFile& file);
  void savePersistent();
  void stopTasks();
  void drainEvents();
  void onMessage(const vm::MessageEvent& event);
  void programFinished(HostedProgram& program);
  void programFailed(HostedProgram& program, const std::string& what);
  /// Writes a fault report of the program from the main loop, when asked
  /// for. Any thread.
  void reportFault(HostedProgram& program, const std::string& kind, const std::string& what);
  /// Ends the run with this exit status (the first one set stays).
  void fail(int status);
  void checkWatchdog();

  ControllerOptions options_;
  std::ostream& out_;
  std::ostream& err_;
  std::vector<unsigned char> imageBytes_;
  std::string imagePath_;
  vm::Unit* unit_ = nullptr;  // owned; released with VirtualMachine::unload
  std::unique_ptr<vm::SymbolManager> symbols_;
  std::unique_ptr<TaskStatisticsBlock> taskStatistics_;  // attached to symbols_
  std::unique_ptr<PersistFile> persistFile_;
  // Saves while the tasks run; set before they start, gone after they stopped.
  std::unique_ptr<PersistWriter> persistWriter_;
  std::vector<std::unique_ptr<HostedProgram>> programs_;
  std::vector<std::unique_ptr<Service>> services_;
  std::size_t servicesStarted_ = 0;
  std::unique_ptr<Pt::System::Timer> durationTimer_;
  std::unique_ptr<Pt::System::Timer> watchdogTimer_;
  std::optional<OnlineChangeSource> onlineChange_;
  std::unique_ptr<Pt::System::Timer> changeTimer_;  // watches the source's image
  Pt::System::FileVersion changeSeen_;  // the source's image as the last change took it
  Pt::Connection messageRoute_;
  bool tasksStarted_ = false;
  bool fatalSignals_ = false;  // a fatal signal on a task thread leaves a fault report
  bool shutDown_ = false;
  bool changeTaken_ = false;  // see changeTaken()

  std::atomic<bool> stopRequested_{false};
  std::atomic<int> failure_{0};  // the exit status of a failed run
  std::atomic<std::size_t> programsFinished_{0};
  std::atomic<std::uint64_t> changes_{0};
  std::atomic<std::int64_t> lastPause_{0};  // ns

  // Read by every cycle under its cycle lock; pauseTasks() sets it, then
  // waits for each cycle lock, so no cycle starts after it returned.
  std::atomic<bool> paused_{false};
};

}  // namespace kivo::host
