#include "Host.h"

#include "PersistFile.h"

#include <kivo/task/Task.h>
#include <kivo/vm/Callable.h>
#include <kivo/vm/DebuggerContext.h>
#include <kivo/vm/MessageEvent.h>
#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include <Pt/System/Application.h>
#include <Pt/System/MainLoop.h>
#include <Pt/System/Timer.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace kivo::run {

namespace {

/// The cyclic task of one program; its body is the program's cycle.
class ProgramTask final : public task::Task {
public:
  ProgramTask(std::uint64_t period, int number, std::function<void()> cycle)
      : Task(period, false, number), cycle_(std::move(cycle)) {}
  // The body uses cycle_: the thread must be gone before it is.
  ~ProgramTask() override { stop(); }

  void onExecute() override { cycle_(); }

private:
  std::function<void()> cycle_;
};

std::runtime_error hostError(const std::string& text) { return std::runtime_error(text); }

}  // namespace

// --- CycleLock ----------------------------------------------------------------

void CycleLock::lock() {
  std::unique_lock guard(mutex_);
  released_.wait(guard, [this] { return !held_; });
  held_ = true;
}

bool CycleLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool CycleLock::try_lock_for(std::chrono::milliseconds timeout) {
  std::unique_lock guard(mutex_);
  if (!released_.wait_for(guard, timeout, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void CycleLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    held_ = false;
  }
  released_.notify_one();
}

// --- HostProgram ------------------------------------------------------------

HostProgram::HostProgram(Host& host, std::size_t index, std::string name)
    : host_(host), index_(index), name_(std::move(name)), body_([](HostProgram& p) { p.execute(); }) {}

HostProgram::~HostProgram() {
  task_.reset();  // joins the thread before the machine and instance go
  machine_.reset();
  vm::VirtualMachine::unloadProgram(instance_);
}

void HostProgram::setCycleBody(CycleBody body) {
  if (host_.tasksStarted_) throw std::logic_error("setCycleBody: the tasks already run");
  body_ = std::move(body);
}

void HostProgram::execute() { machine_->execute(); }

void HostProgram::runCycle() {
  if (finished_.load(std::memory_order_relaxed)) return;
  std::string error;
  {
    std::lock_guard cycle(cycleLock_);
    if (host_.paused_.load(std::memory_order_relaxed)) return;
    try {
      body_(*this);
    } catch (const std::exception& e) {
      error = e.what();
      if (error.empty()) error = "unknown error";
    } catch (...) {
      error = "unknown exception";
    }
  }
  if (!error.empty()) {
    host_.programFailed(*this, error);
    return;
  }
  const auto done = cycles_.fetch_add(1, std::memory_order_acq_rel) + 1;
  const auto& limit = host_.options().cycles;
  if (limit && done >= *limit) host_.programFinished(*this);
}

// --- HostService -------------------------------------------------------------

HostService::~HostService() = default;
void HostService::stopping(Host&) {}

// --- Host --------------------------------------------------------------------

Host::Host(HostOptions options, std::ostream& out, std::ostream& err)
    : options_(std::move(options)), out_(out), err_(err), symbols_(std::make_unique<vm::SymbolManager>()) {}

Host::~Host() {
  try {
    shutdown();
  } catch (const std::exception& e) {
    err_ << "kivo-run: " << e.what() << std::endl;
  }
  // Also when load() or shutdown() failed half-way: threads first, then
  // what they used, the unit last.
  for (auto& program : programs_)
    if (program->task_) program->task_->stop();
  services_.clear();
  symbols_->dettach();
  programs_.clear();
  vm::VirtualMachine::unload(unit_);
}

Pt::System::Mutex& Host::globalMutex() { return unit_->globalMutex(); }

Pt::System::MainLoop& Host::loop() { return Pt::System::Application::instance().loop(); }

void Host::load() {
  readImage();
  loadPrograms();
  setUpMachines();
  restorePersistent();
}

void Host::readImage() {
  std::error_code ec;
  auto path = std::filesystem::absolute(options_.image, ec);
  // The native image is found next to the recorded file: an absolute path
  // keeps a bare file name from sending the loader down the library path.
  imagePath_ = (ec ? std::filesystem::path(options_.image) : path.lexically_normal()).string();
  std::ifstream in(options_.image, std::ios::binary);
  if (!in) throw hostError("cannot open image " + options_.image + ": " + std::strerror(errno));
  imageBytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) throw hostError("cannot read image " + options_.image);
  std::istringstream image(std::string(imageBytes_.begin(), imageBytes_.end()));
  try {
    unit_ = vm::VirtualMachine::load(image, options_.programs, true, true);
  } catch (const std::exception& e) {
    throw hostError("cannot load image " + options_.image + ": " + e.what());
  }
  if (unit_ == nullptr) throw hostError("cannot load image " + options_.image);
  unit_->setFile(imagePath_);
}

void Host::loadPrograms() {
  std::vector<std::string> names = options_.programs;
  if (names.empty()) {
    for (const auto& [name, callable] : unit_->callables())
      if (callable->kind() == vm::Callable::kProgram) names.push_back(name);
    if (names.empty()) throw hostError("the unit " + unit_->name() + " has no programs");
  }
  std::vector<vm::ProgramInfo*> instances;
  for (const auto& name : names) {
    if (std::count(names.begin(), names.end(), name) > 1) throw hostError("program '" + name + "' named twice");
    auto program = std::unique_ptr<HostProgram>(new HostProgram(*this, programs_.size(), name));
    try {
      program->instance_ = vm::VirtualMachine::loadProgram(*unit_, name, true);
    } catch (const std::logic_error&) {
      throw hostError("'" + name + "' is not a program of the unit " + unit_->name());
    } catch (const std::exception& e) {
      throw hostError("cannot bind program '" + name + "': " + e.what());
    }
    if (program->instance_ == nullptr) throw hostError("program '" + name + "' not found in the unit " + unit_->name());
    instances.push_back(program->instance_);
    programs_.push_back(std::move(program));
  }
  symbols_->attach(*unit_, instances);
}

void Host::setUpMachines() {
  for (auto& program : programs_) {
    program->machine_ = std::make_unique<vm::VirtualMachine>();
    try {
      program->machine_->init(options_.stackSize, *symbols_);
    } catch (const std::exception& e) {  // no room for the stack
      throw hostError("cannot set up " + std::to_string(options_.stackSize) + " bytes of stack for program " +
                      program->name_ + ": " + e.what());
    }
    program->machine_->begin(*program->instance_);
    auto* raw = program.get();
    program->task_ = std::make_unique<ProgramTask>(static_cast<std::uint64_t>(options_.period.count()),
                                                   static_cast<int>(program->index_), [raw] { raw->runCycle(); });
    program->task_->setName(program->name_);
    program->instance_->setTask(program->task_.get());
  }
}

void Host::restorePersistent() {
  if (options_.persistFile.empty()) return;
  checkPersistentFileWritable(options_.persistFile);
  restorePersistentFile(*unit_, options_.persistFile, err_);
}

void Host::savePersistent() {
  if (options_.persistFile.empty()) return;
  savePersistentFile(*unit_, options_.persistFile);
}

void Host::addService(std::unique_ptr<HostService> service) {
  if (tasksStarted_) throw std::logic_error("addService: the host already runs");
  services_.push_back(std::move(service));
}

void Host::start() {
  if (unit_ == nullptr) throw std::logic_error("start: nothing loaded");
  messageRoute_ = loop().route(*this, &Host::onMessage);
  for (; servicesStarted_ < services_.size(); ++servicesStarted_) services_[servicesStarted_]->start(*this);
  if (options_.duration) {
    durationTimer_ = std::make_unique<Pt::System::Timer>();
    durationTimer_->setActive(loop());
    durationTimer_->timeout.connect([this] { requestStop(); });
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*options_.duration).count();
    durationTimer_->start(static_cast<int>(std::clamp<std::int64_t>(ms, 1, INT32_MAX)));
  }
  tasksStarted_ = true;
  for (auto& program : programs_) program->task_->start();
}

int Host::run() {
  int status = 0;
  try {
    loop().run();
  } catch (const std::exception& e) {
    err_ << "kivo-run: " << e.what() << std::endl;
    status = 1;
  }
  shutdown();
  if (failed()) return 2;
  return status;
}

void Host::requestStop() {
  if (!stopRequested_.exchange(true, std::memory_order_acq_rel)) loop().exit();
}

void Host::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  // From here on nobody else ends the loop's runs; a pending exit of a
  // task that raced this is used up by drainEvents().
  stopRequested_.store(true, std::memory_order_release);
  if (durationTimer_) durationTimer_->stop();
  for (auto it = services_.begin() + static_cast<std::ptrdiff_t>(servicesStarted_); it != services_.begin();)
    (*--it)->stopping(*this);
  stopTasks();
  drainEvents();
  for (auto& program : programs_)
    if (program->machine_) program->machine_->end();
  while (servicesStarted_ > 0) services_[--servicesStarted_]->stop(*this);
  drainEvents();
  durationTimer_.reset();
  messageRoute_.close();
  // Only a run that started has anything new to keep.
  if (tasksStarted_) savePersistent();
}

void Host::stopTasks() {
  // Paused tasks stay paused: a stopped controller runs no further cycle.
  for (auto& program : programs_)
    if (program->task_) program->task_->stop();
}

void Host::drainEvents() {
  // Everything committed before the marker is delivered before it.
  bool drained = false;
  loop().post([this, &drained] {
    drained = true;
    loop().exit();
  });
  while (!drained) loop().run();
}

void Host::onMessage(const vm::MessageEvent& event) {
  out_ << '[' << event.level() << "] " << event.message() << std::endl;
}

void Host::programFinished(HostProgram& program) {
  if (program.finished_.exchange(true, std::memory_order_acq_rel)) return;
  if (programsFinished_.fetch_add(1, std::memory_order_acq_rel) + 1 == programs_.size()) requestStop();
}

void Host::programFailed(HostProgram& program, const std::string& what) {
  program.finished_.store(true, std::memory_order_release);
  failed_.store(true, std::memory_order_release);
  // Printed on the main thread, after the messages the program posted before.
  loop().post([this, name = program.name(), what] {
    err_ << "kivo-run: runtime error in program " << name << ": " << what << std::endl;
  });
  requestStop();
}

bool Host::pauseTasks(std::chrono::milliseconds limit) {
  paused_.store(true, std::memory_order_relaxed);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = true;
  // A cycle that took its lock before the flag was set ends first.
  for (auto& program : programs_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (program->cycleLock_.try_lock_for(std::max(left, std::chrono::milliseconds(0))))
      program->cycleLock_.unlock();
    else
      ended = false;
  }
  return ended;
}

void Host::resumeTasks() { paused_.store(false, std::memory_order_relaxed); }

bool Host::tasksPaused() const { return paused_.load(std::memory_order_relaxed); }

}  // namespace kivo::run
