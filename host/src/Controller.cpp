#include <kivo/host/Controller.h>

#include <kivo/host/PersistFile.h>

#include "FatalSignals.h"
#include "FaultReport.h"
#include "PersistWriter.h"
#include "TaskStatisticsBlock.h"

#include <kivo/ga/TaskStatisticsRecord.h>

#include <kivo/task/Task.h>
#include <kivo/vm/Callable.h>
#include <kivo/vm/DebuggerContext.h>
#include <kivo/vm/MessageEvent.h>
#include <kivo/vm/ProgramInfo.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/MemoryBudget.h>
#include <kivo/vm/VirtualMachine.h>

#include <Pt/System/Application.h>
#include <Pt/System/MainLoop.h>
#include <Pt/System/Timer.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace kivo::host {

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

/// The watchdogs of the tasks in the application manifest beside the image
/// (IMAGE_DIR/NAME.app.json for IMAGE_DIR/NAME.EXT), by the programs they
/// run: {"tasks": [{"watchdogMicros": 50000, "programs": [{"program":
/// "Main"}]}]}. A program of several tasks takes the shortest. None when
/// there is no manifest.
std::vector<std::pair<std::string, std::chrono::nanoseconds>> manifestWatchdogs(const std::string& imagePath) {
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> found;
  const std::filesystem::path image(imagePath);
  const auto path = image.parent_path() / (image.stem().string() + ".app.json");
  std::ifstream in(path);
  if (!in) return found;
  const auto fail = [&](const std::string& why) {
    return std::runtime_error("cannot take the watchdogs from the manifest " + path.string() + ": " + why);
  };
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    throw fail(e.what());
  }
  if (!manifest.is_object() || !manifest.contains("tasks")) return found;
  if (!manifest["tasks"].is_array()) throw fail("\"tasks\" is not an array");
  for (const auto& task : manifest["tasks"]) {
    if (!task.is_object() || !task.contains("watchdogMicros")) continue;
    const auto& micros = task["watchdogMicros"];
    if (!micros.is_number_integer() || micros.get<std::int64_t>() <= 0 ||
        micros.get<std::int64_t>() > std::int64_t{1} << 50)
      throw fail("the watchdogMicros of task " + task.value("name", std::string("?")) + " is not a positive number");
    const std::chrono::nanoseconds watchdog = std::chrono::microseconds(micros.get<std::int64_t>());
    if (!task.contains("programs") || !task["programs"].is_array()) continue;
    for (const auto& instance : task["programs"]) {
      if (!instance.is_object() || !instance.contains("program") || !instance["program"].is_string()) continue;
      const auto name = instance["program"].get<std::string>();
      auto known = std::find_if(found.begin(), found.end(), [&](const auto& entry) { return entry.first == name; });
      if (known == found.end())
        found.emplace_back(name, watchdog);
      else
        known->second = std::min(known->second, watchdog);
    }
  }
  return found;
}

/// Names compare as paths do: without regard to case.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Controller::Controller(ControllerOptions options, std::ostream& out, std::ostream& err)
    : options_(std::move(options)), out_(out), err_(err), symbols_(std::make_unique<vm::SymbolManager>()) {}

Controller::~Controller() {
  try {
    shutdown();
  } catch (const std::exception& e) {
    err_ << options_.name << ": " << e.what() << std::endl;
  }
  // Also when load() or shutdown() failed half-way: threads first, then
  // what they used, the unit last.
  for (auto& program : programs_)
    if (program->task_) program->task_->stop();
  if (fatalSignals_) FatalSignals::uninstall();
  persistWriter_.reset();
  services_.clear();
  symbols_->dettach();
  taskStatistics_.reset();
  programs_.clear();
  vm::VirtualMachine::unload(unit_);
}

Pt::System::Mutex& Controller::globalMutex() { return unit_->globalMutex(); }

Pt::System::MainLoop& Controller::loop() { return Pt::System::Application::instance().loop(); }

void Controller::load() {
  if (!options_.faultDir.empty()) checkFaultDirectory(options_.faultDir);
  readImage();
  loadPrograms();
  setWatchdogs();
  setUpMachines();
  restorePersistent();
}

// Above any image format version there will be.
constexpr std::uint64_t kMostImageVersion = 0xFFFF;

static_assert(ControllerOptions::kDefaultMemoryLimit == vm::MemoryBudget::kDefaultLimit);

void Controller::readImage() {
  std::error_code ec;
  auto path = std::filesystem::absolute(options_.image, ec);
  // The native image is found next to the recorded file: an absolute path
  // keeps a bare file name from sending the loader down the library path.
  imagePath_ = (ec ? std::filesystem::path(options_.image) : path.lexically_normal()).string();
  if (std::filesystem::is_directory(options_.image, ec)) throw hostError(options_.image + " is not a Kivo unit image");
  std::ifstream in(options_.image, std::ios::binary);
  if (!in) throw hostError("cannot open image " + options_.image + ": " + std::strerror(errno));
  imageBytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) throw hostError("cannot read image " + options_.image);
  std::istringstream image(std::string(imageBytes_.begin(), imageBytes_.end()));
  try {
    unit_ = vm::VirtualMachine::load(image, options_.programs, true, true, options_.memoryLimit);
  } catch (const std::exception& e) {
    // An image begins with its format version, a small number; eight bytes
    // of text or code read as one are far from any.
    std::uint64_t version = ~std::uint64_t{0};
    if (imageBytes_.size() >= sizeof version) std::memcpy(&version, imageBytes_.data(), sizeof version);
    if (version > kMostImageVersion) throw hostError(options_.image + " is not a Kivo unit image");
    throw hostError("cannot load image " + options_.image + ": " + e.what());
  }
  if (unit_ == nullptr) throw hostError("cannot load image " + options_.image);
  unit_->setFile(imagePath_);
}

void Controller::loadPrograms() {
  std::vector<std::string> names = options_.programs;
  if (names.empty()) {
    for (const auto& [name, callable] : unit_->callables())
      if (callable->kind() == vm::Callable::kProgram) names.push_back(name);
    if (names.empty()) throw hostError("the unit " + unit_->name() + " has no programs");
  }
  for (const auto& name : names)
    if (sameName(name, ga::protocol::kTaskStatisticsProgram))
      throw hostError("program '" + name + "' cannot run: the name is kept for the task statistics");
  std::vector<vm::ProgramInfo*> instances;
  for (const auto& name : names) {
    if (std::count(names.begin(), names.end(), name) > 1) throw hostError("program '" + name + "' named twice");
    auto program = std::unique_ptr<HostedProgram>(new HostedProgram(*this, programs_.size(), name));
    try {
      program->instance_ = vm::VirtualMachine::loadProgram(*unit_, name, true);
    } catch (const std::logic_error&) {
      throw hostError("'" + name + "' is not a program of the unit " + unit_->name());
    } catch (const std::exception& e) {
      throw hostError("cannot set up program '" + name + "': " + e.what());
    }
    if (program->instance_ == nullptr) throw hostError("program '" + name + "' not found in the unit " + unit_->name());
    instances.push_back(program->instance_);
    programs_.push_back(std::move(program));
  }
  // The statistics come after the programs, so that a program's section
  // number stays its position in programs().
  std::vector<TaskStatisticsBlock::Source> hosted;
  for (const auto& program : programs_) hosted.push_back({program->name(), &program->statistics()});
  taskStatistics_ = std::make_unique<TaskStatisticsBlock>(std::move(hosted));
  instances.push_back(taskStatistics_.get());
  symbols_->attach(*unit_, instances);
}

void Controller::setWatchdogs() {
  if (options_.watchdog) {
    for (auto& program : programs_) program->watchdog_ = options_.watchdog;
    return;
  }
  const auto manifest = manifestWatchdogs(imagePath_);
  for (auto& program : programs_)
    for (const auto& [name, watchdog] : manifest)
      if (sameName(name, program->name_)) program->watchdog_ = watchdog;
}

void Controller::setUpMachines() {
  for (auto& program : programs_) {
    program->machine_ = std::make_unique<vm::VirtualMachine>();
    try {
      unit_->memoryBudget().charge(options_.stackSize, "the stack of program '" + program->name_ + "'");
      program->machine_->init(options_.stackSize, *symbols_);
    } catch (const std::exception& e) {  // no room for the stack
      throw hostError("cannot set up " + std::to_string(options_.stackSize) + " bytes of stack for program " +
                      program->name_ + ": " + e.what());
    }
    program->machine_->begin(*program->instance_);
    auto* raw = program.get();
    const auto own = options_.programPeriods.find(program->name_);
    const auto period = own != options_.programPeriods.end() ? own->second : options_.period;
    program->task_ = std::make_unique<ProgramTask>(static_cast<std::uint64_t>(period.count()),
                                                   static_cast<int>(program->index_), [raw] { raw->runCycle(); });
    program->task_->setName(program->name_);
    program->instance_->setTask(program->task_.get());
  }
}

void Controller::restorePersistent() {
  if (options_.persistFile.empty()) return;
  checkPersistentFileWritable(options_.persistFile);
  persistFile_ = std::make_unique<PersistFile>(*unit_, options_.persistFile);
  std::ostringstream warnings;
  persistFile_->restore(warnings);
  std::istringstream lines(warnings.str());
  for (std::string line; std::getline(lines, line);) err_ << options_.name << ": " << line << std::endl;
}

void Controller::startSaving() {
  if (!persistFile_) return;
  // A snapshot waits about two cycles for one to end before it is taken
  // without one.
  const auto cycleWait = std::clamp<std::chrono::nanoseconds>(2 * options_.period, std::chrono::milliseconds(1),
                                                               options_.persistInterval);
  persistWriter_ = std::make_unique<PersistWriter>(
      *persistFile_, options_.persistInterval, cycleWait, [this](const std::string& what) {
        report(what);
      });
  persistWriter_->start();
}

void Controller::savePersistent() {
  if (persistFile_) persistFile_->save();
}

void Controller::addService(std::unique_ptr<Service> service) {
  if (tasksStarted_) throw std::logic_error("addService: the controller already runs");
  services_.push_back(std::move(service));
}

void Controller::start() {
  if (unit_ == nullptr) throw std::logic_error("start: nothing loaded");
  messageRoute_ = loop().route(*this, &Controller::onMessage);
  for (; servicesStarted_ < services_.size(); ++servicesStarted_) services_[servicesStarted_]->start(*this);
  if (options_.duration) {
    durationTimer_ = std::make_unique<Pt::System::Timer>();
    durationTimer_->setActive(loop());
    durationTimer_->timeout.connect([this] { requestStop(); });
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*options_.duration).count();
    durationTimer_->start(static_cast<int>(std::clamp<std::int64_t>(ms, 1, INT32_MAX)));
  }
  std::optional<std::chrono::nanoseconds> shortest;
  for (const auto& program : programs_)
    if (program->watchdog_ && (!shortest || *program->watchdog_ < *shortest)) shortest = program->watchdog_;
  if (shortest) {
    watchdogTimer_ = std::make_unique<Pt::System::Timer>();
    watchdogTimer_->setActive(loop());
    watchdogTimer_->timeout.connect([this] { checkWatchdog(); });
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*shortest / 4).count();
    watchdogTimer_->start(static_cast<int>(std::clamp<std::int64_t>(ms, 1, 1000)));
  }
  if (!options_.faultDir.empty()) {
    FatalSignals::install(*this, options_.faultDir);
    fatalSignals_ = true;
  }
  tasksStarted_ = true;
  startSaving();
  for (auto& program : programs_) program->task_->start();
}

int Controller::run() {
  int status = 0;
  try {
    loop().run();
  } catch (const std::exception& e) {
    err_ << options_.name << ": " << e.what() << std::endl;
    status = 1;
  }
  shutdown();
  if (failed()) return failure_.load(std::memory_order_acquire);
  return status;
}

void Controller::requestStop() {
  if (!stopRequested_.exchange(true, std::memory_order_acq_rel)) loop().exit();
}

void Controller::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  // From here on nobody else ends the loop's runs; a pending exit of a
  // task that raced this is used up by drainEvents().
  stopRequested_.store(true, std::memory_order_release);
  if (durationTimer_) durationTimer_->stop();
  if (watchdogTimer_) watchdogTimer_->stop();
  for (auto it = services_.begin() + static_cast<std::ptrdiff_t>(servicesStarted_); it != services_.begin();)
    (*--it)->stopping(*this);
  stopTasks();
  if (fatalSignals_) FatalSignals::uninstall();
  fatalSignals_ = false;
  // Before the events are drained: it posts what went wrong.
  persistWriter_.reset();
  drainEvents();
  for (auto& program : programs_)
    if (program->machine_) program->machine_->end();
  while (servicesStarted_ > 0) services_[--servicesStarted_]->stop(*this);
  drainEvents();
  durationTimer_.reset();
  watchdogTimer_.reset();
  messageRoute_.close();
  // Only a run that started has anything new to keep.
  if (tasksStarted_) savePersistent();
}

void Controller::stopTasks() {
  // Paused tasks stay paused: a stopped controller runs no further cycle.
  for (auto& program : programs_)
    if (program->task_) program->task_->stop();
}

void Controller::drainEvents() {
  // Everything committed before the marker is delivered before it.
  bool drained = false;
  loop().post([this, &drained] {
    drained = true;
    loop().exit();
  });
  while (!drained) loop().run();
}

void Controller::onMessage(const vm::MessageEvent& event) {
  out_ << '[' << event.level() << "] " << event.message() << std::endl;
  for (std::size_t i = 0; i < servicesStarted_; ++i) services_[i]->message(*this, event);
}

void Controller::programFinished(HostedProgram& program) {
  if (program.finished_.exchange(true, std::memory_order_acq_rel)) return;
  if (programsFinished_.fetch_add(1, std::memory_order_acq_rel) + 1 == programs_.size()) requestStop();
}

void Controller::programFailed(HostedProgram& program, const std::string& what) {
  program.finished_.store(true, std::memory_order_release);
  // Printed on the main thread, after the messages the program posted before.
  report("runtime error in program " + program.name() + ": " + what);
  reportFault(program, "runtime error", what);
  fail(2);
}

void Controller::reportFault(HostedProgram& program, const std::string& kind, const std::string& what) {
  if (options_.faultDir.empty()) return;
  loop().post([this, &program, kind, what] {
    try {
      const auto path = writeFaultReport(*this, program, kind, what, options_.faultDir, options_.faultKeep);
      err_ << options_.name << ": fault report " << path << std::endl;
    } catch (const std::exception& e) {
      err_ << options_.name << ": " << e.what() << std::endl;
    }
  });
}

void Controller::fail(int status) {
  int none = 0;
  failure_.compare_exchange_strong(none, status, std::memory_order_acq_rel);
  requestStop();
}

void Controller::report(const std::string& text) {
  loop().post([this, text] { err_ << options_.name << ": " << text << std::endl; });
}

void Controller::checkWatchdog() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::int64_t now = std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  for (auto& program : programs_) {
    std::int64_t began = 0;
    std::uint64_t cycle = 0;
    // A cycle that does not end is caught here; one that ends late, by its task.
    if (program->watchdog_ && program->runningCycle(began, cycle) && now - began > program->watchdog_->count())
      program->watchdogViolation(cycle, now - began);
  }
}

bool Controller::pauseTasks(std::chrono::milliseconds limit) {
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

void Controller::resumeTasks() { paused_.store(false, std::memory_order_relaxed); }

bool Controller::tasksPaused() const { return paused_.load(std::memory_order_relaxed); }

}  // namespace kivo::host
