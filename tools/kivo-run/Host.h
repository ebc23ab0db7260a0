#pragma once

#include "HostOptions.h"

#include <Pt/Connectable.h>
#include <Pt/System/Mutex.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Pt::System {
class MainLoop;
class Timer;
}  // namespace Pt::System
namespace kivo::task {
class Task;
}
namespace kivo::vm {
class MessageEvent;
class ProgramInfo;
class SymbolManager;
class Unit;
class VirtualMachine;
}  // namespace kivo::vm

namespace kivo::run {

class Host;

/// The lock a program's task holds for the whole of each cycle. Timed
/// lockable, so that a reader can give up on a cycle that does not end.
class CycleLock {
public:
  void lock();
  bool try_lock();
  bool try_lock_for(std::chrono::milliseconds timeout);
  void unlock();

private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;  // guarded by mutex_
};

/// One program the host runs: its instance, the machine it runs in and the
/// task whose thread runs its cycles. Owned by the host; lives from load()
/// until the host is destroyed. The cycle body runs on the task's thread;
/// everything else belongs to the host's main thread.
class HostProgram {
public:
  /// What one cycle does, called on the task's thread.
  using CycleBody = std::function<void(HostProgram&)>;

  HostProgram(const HostProgram&) = delete;
  HostProgram& operator=(const HostProgram&) = delete;
  ~HostProgram();

  const std::string& name() const { return name_; }
  /// Position in the host's program list, which is also the program's
  /// memory section for the symbol manager.
  std::size_t index() const { return index_; }
  vm::ProgramInfo& instance() { return *instance_; }
  vm::VirtualMachine& machine() { return *machine_; }
  task::Task& task() { return *task_; }

  /// Cycles this program has completed; any thread may ask.
  std::uint64_t cycles() const { return cycles_.load(std::memory_order_acquire); }

  /// Replaces what a cycle does (for example, running it under a debugger).
  /// Only before Host::start(). A body that throws ends the run with a
  /// runtime error.
  void setCycleBody(CycleBody body);
  /// The default cycle: one execute() of the machine.
  void execute();

  /// Held by the task thread for the whole of every cycle. Another thread
  /// that holds it sees the program's memory between two cycles: the
  /// instance's own mutex() only guards the frame image and single symbol
  /// copies, not a running cycle. Take it before any other lock.
  CycleLock& cycleLock() { return cycleLock_; }

  /// One cycle as the task runs it: nothing while the tasks are paused or
  /// once the program is done; otherwise the body under the cycle lock,
  /// then the count. Called on the program's task thread (or, to measure
  /// it, on one other thread before the tasks start).
  void runCycle();

private:
  friend class Host;
  HostProgram(Host& host, std::size_t index, std::string name);

  Host& host_;
  std::size_t index_;
  std::string name_;
  vm::ProgramInfo* instance_ = nullptr;  // owned; released with unloadProgram
  std::unique_ptr<vm::VirtualMachine> machine_;
  std::unique_ptr<task::Task> task_;
  CycleBody body_;
  std::atomic<std::uint64_t> cycles_{0};
  std::atomic<bool> finished_{false};  // set on the task thread: no more cycles
  CycleLock cycleLock_;
};

/// A service that runs beside the programs (a debugger server, a
/// remote-access controller, the watches). The host calls its hooks on its
/// main thread.
class HostService {
public:
  virtual ~HostService();
  /// After the programs are loaded and their machines set up, before the
  /// tasks start. An exception aborts the start-up.
  virtual void start(Host& host) = 0;
  /// A stop was asked for and the tasks still run: release anything that
  /// would keep a cycle from ending (a program standing at a breakpoint).
  virtual void stopping(Host& host);
  /// After the tasks have stopped and the machines have ended, before the
  /// programs are unloaded.
  virtual void stop(Host& host) = 0;
};

/// The hosting process of one application: it loads the unit image, binds
/// the programs, attaches a symbol manager, runs each program in a machine
/// of its own on a cyclic task, delivers the messages of compiled code in
/// the order they were posted, and shuts everything down in order, saving
/// the persistent globals on the way out.
///
/// The host lives on the thread that creates it (the main thread), which
/// runs the application's event loop in run(); messages, watches and timers
/// are handled there. requestStop(), pauseTasks(), resumeTasks() and the
/// read-only accessors may be called from any thread once load() returned.
/// Memory of the application is reached under its locks: the unit's global
/// mutex for the global memories, a program's cycleLock() for its
/// program's memory.
class Host : public Pt::Connectable {
public:
  /// Messages and watch values go to out, errors to err.
  Host(HostOptions options, std::ostream& out, std::ostream& err);
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  /// Reads the image, loads the unit with every declaration, binds the
  /// programs, attaches the symbol manager, sets up one machine per
  /// program with its task, and restores the persistent globals from the
  /// persist file if it exists. Throws std::exception with a text for the
  /// user on any failure; the host can then only be destroyed.
  void load();
  /// Adds a service; its hooks run in the order services were added
  /// (stopping and stop in the reverse order). Only before start().
  void addService(std::unique_ptr<HostService> service);
  /// Starts the services, then the tasks, in program order.
  void start();
  /// Runs the event loop until a stop is asked for, then shuts down.
  /// Returns the process's exit status: 0, or 2 after a runtime error.
  int run();
  /// Asks run() to end. Any thread, any time; later calls do nothing more.
  void requestStop();
  /// Stops the tasks, ends the machines, stops the services, delivers the
  /// messages still queued and saves the persistent globals. Done once;
  /// run() and the destructor call it.
  void shutdown();

  const HostOptions& options() const { return options_; }
  /// The unit image as read from the file, and the file's absolute path.
  const std::vector<unsigned char>& imageBytes() const { return imageBytes_; }
  const std::string& imagePath() const { return imagePath_; }
  vm::Unit& unit() { return *unit_; }
  vm::SymbolManager& symbols() { return *symbols_; }
  /// The programs in host order (the order of --program, or the unit's).
  const std::vector<std::unique_ptr<HostProgram>>& programs() const { return programs_; }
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

  /// True once a program ended the run with a runtime error.
  bool failed() const { return failed_.load(std::memory_order_acquire); }

private:
  friend class HostProgram;

  void readImage();
  void loadPrograms();
  void setUpMachines();
  void restorePersistent();
  void savePersistent();
  void stopTasks();
  void drainEvents();
  void onMessage(const vm::MessageEvent& event);
  void programFinished(HostProgram& program);
  void programFailed(HostProgram& program, const std::string& what);

  HostOptions options_;
  std::ostream& out_;
  std::ostream& err_;
  std::vector<unsigned char> imageBytes_;
  std::string imagePath_;
  vm::Unit* unit_ = nullptr;  // owned; released with VirtualMachine::unload
  std::unique_ptr<vm::SymbolManager> symbols_;
  std::vector<std::unique_ptr<HostProgram>> programs_;
  std::vector<std::unique_ptr<HostService>> services_;
  std::size_t servicesStarted_ = 0;
  std::unique_ptr<Pt::System::Timer> durationTimer_;
  Pt::Connection messageRoute_;
  bool tasksStarted_ = false;
  bool shutDown_ = false;

  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::size_t> programsFinished_{0};

  // Read by every cycle under its cycle lock; pauseTasks() sets it, then
  // waits for each cycle lock, so no cycle starts after it returned.
  std::atomic<bool> paused_{false};
};

}  // namespace kivo::run
