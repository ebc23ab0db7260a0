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
#include <Pt/System/Mutex.h>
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

#include <stdlib.h>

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

namespace {

/// Reads the unit image at `image` and loads the unit with every
/// declaration; the bytes and the file's absolute path come back too.
vm::Unit* loadUnitImage(const std::string& image, const std::vector<std::string>& programs, std::uint64_t memoryLimit,
                        std::vector<unsigned char>& bytes, std::string& absolute) {
  std::error_code ec;
  auto path = std::filesystem::absolute(image, ec);
  // The native image is found next to the recorded file: an absolute path
  // keeps a bare file name from sending the loader down the library path.
  absolute = (ec ? std::filesystem::path(image) : path.lexically_normal()).string();
  if (std::filesystem::is_directory(image, ec)) throw hostError(image + " is not a Kivo unit image");
  std::ifstream in(image, std::ios::binary);
  if (!in) throw hostError("cannot open image " + image + ": " + std::strerror(errno));
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) throw hostError("cannot read image " + image);
  std::istringstream stream(std::string(bytes.begin(), bytes.end()));
  vm::Unit* unit = nullptr;
  try {
    unit = vm::VirtualMachine::load(stream, programs, true, true, memoryLimit);
  } catch (const std::exception& e) {
    // An image begins with its format version, a small number; eight bytes
    // of text or code read as one are far from any.
    std::uint64_t version = ~std::uint64_t{0};
    if (bytes.size() >= sizeof version) std::memcpy(&version, bytes.data(), sizeof version);
    if (version > kMostImageVersion) throw hostError(image + " is not a Kivo unit image");
    throw hostError("cannot load image " + image + ": " + e.what());
  }
  if (unit == nullptr) throw hostError("cannot load image " + image);
  unit->setFile(absolute);
  return unit;
}

}  // namespace

void Controller::readImage() {
  unit_ = loadUnitImage(options_.image, options_.programs, options_.memoryLimit, imageBytes_, imagePath_);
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
    makeTask(*program, periodOf(program->name_, options_.programPeriods));
  }
}

std::chrono::nanoseconds Controller::periodOf(const std::string& program,
                                              const std::map<std::string, std::chrono::nanoseconds>& periods) const {
  const auto own = periods.find(program);
  return own != periods.end() ? own->second : options_.period;
}

void Controller::makeTask(HostedProgram& program, std::chrono::nanoseconds period) {
  auto* raw = &program;
  program.task_ = std::make_unique<ProgramTask>(static_cast<std::uint64_t>(period.count()),
                                                static_cast<int>(program.index_), [raw] { raw->runCycle(); });
  program.task_->setName(program.name_);
  program.period_ = period;
  program.instance_->setTask(program.task_.get());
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
  persistWriter_ = makePersistWriter(*persistFile_);
  persistWriter_->start();
}

std::unique_ptr<PersistWriter> Controller::makePersistWriter(PersistFile& file) {
  // A snapshot waits about two cycles for one to end before it is taken
  // without one.
  const auto cycleWait = std::clamp<std::chrono::nanoseconds>(2 * options_.period, std::chrono::milliseconds(1),
                                                               options_.persistInterval);
  return std::make_unique<PersistWriter>(file, options_.persistInterval, cycleWait,
                                         [this](const std::string& what) { report(what); });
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
  startWatchdogTimer();
  if (!options_.faultDir.empty()) {
    FatalSignals::install(*this, options_.faultDir);
    fatalSignals_ = true;
  }
  tasksStarted_ = true;
  startSaving();
  for (auto& program : programs_) program->task_->start();
  if (onlineChange_ && onlineChange_->watch) {
    changeTimer_ = std::make_unique<Pt::System::Timer>();
    changeTimer_->setActive(loop());
    changeTimer_->timeout.connect([this] {
      const auto now = Pt::System::FileVersion::of(onlineChange_->image);
      if (now.exists && now != changeSeen_) takeOnlineChange();
    });
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(onlineChange_->poll).count();
    changeTimer_->start(static_cast<int>(std::clamp<std::int64_t>(ms, 1, INT32_MAX)));
  }
}

void Controller::startWatchdogTimer() {
  std::optional<std::chrono::nanoseconds> shortest;
  for (const auto& program : programs_)
    if (program->watchdog_ && (!shortest || *program->watchdog_ < *shortest)) shortest = program->watchdog_;
  if (!shortest) {
    if (watchdogTimer_) watchdogTimer_->stop();
    return;
  }
  if (!watchdogTimer_) {
    watchdogTimer_ = std::make_unique<Pt::System::Timer>();
    watchdogTimer_->setActive(loop());
    watchdogTimer_->timeout.connect([this] { checkWatchdog(); });
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*shortest / 4).count();
  watchdogTimer_->start(static_cast<int>(std::clamp<std::int64_t>(ms, 1, 1000)));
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
  if (changeTimer_) changeTimer_->stop();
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

// ---- application change ----------------------------------------------------

/// A second application beside the running one: before the switch the new
/// one, after it what is left of the old one, released in order.
struct Controller::Staged {
  std::vector<unsigned char> imageBytes;
  std::string imagePath;
  vm::Unit* unit = nullptr;  // owned
  std::unique_ptr<vm::SymbolManager> symbols = std::make_unique<vm::SymbolManager>();
  std::unique_ptr<TaskStatisticsBlock> taskStatistics;
  std::unique_ptr<PersistFile> persistFile;
  std::unique_ptr<PersistWriter> persistWriter;
  // The new programs; after the switch, the old instances and machines.
  std::vector<std::unique_ptr<HostedProgram>> programs;
  std::map<std::string, std::chrono::nanoseconds> periods;
  std::vector<std::string> programNames;  // as asked for

  Staged() = default;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged() {
    // Threads first, then what they used, the unit last (its native
    // images close with the program instances).
    persistWriter.reset();
    for (auto& program : programs)
      if (program->task_) program->task_->stop();
    symbols->dettach();
    programs.clear();
    taskStatistics.reset();
    persistFile.reset();
    vm::VirtualMachine::unload(unit);
  }
};

namespace {

/// Removes a folder and what it holds on every path.
class StagingFolder {
public:
  StagingFolder() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "kivo-change-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw hostError("cannot make a folder for the new native image: " + std::string(std::strerror(errno)));
    path_ = pattern;
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

}  // namespace

std::unique_ptr<Controller::Staged> Controller::stage(const std::string& image, const std::vector<std::string>& programs,
                                                      const std::map<std::string, std::chrono::nanoseconds>& periods) {
  auto staged = std::make_unique<Staged>();
  staged->periods = periods;
  staged->programNames = programs;
  staged->unit = loadUnitImage(image, programs, options_.memoryLimit, staged->imageBytes, staged->imagePath);
  vm::Unit& unit = *staged->unit;
  std::vector<std::string> names = programs;
  if (names.empty()) {
    for (const auto& [name, callable] : unit.callables())
      if (callable->kind() == vm::Callable::kProgram) names.push_back(name);
    if (names.empty()) throw hostError("the unit " + unit.name() + " has no programs");
  }
  for (const auto& name : names)
    if (sameName(name, ga::protocol::kTaskStatisticsProgram))
      throw hostError("program '" + name + "' cannot run: the name is kept for the task statistics");
  // The native image is opened from a copy of its own: a file of the same
  // path as the running one's would be taken for the image already loaded.
  // The copy goes once it is mapped.
  const std::string nativeLib = unit.nativeLib();
  if (nativeLib.empty() || nativeLib.find('/') != std::string::npos || nativeLib == "." || nativeLib == "..")
    throw hostError("native image name '" + nativeLib + "' is not a file name");
  const auto nativePath = std::filesystem::path(staged->imagePath).parent_path() / nativeLib;
  StagingFolder folder;
  std::error_code ec;
  std::filesystem::copy_file(nativePath, folder.path() / nativeLib, ec);
  if (ec) throw hostError("cannot read native image " + nativePath.string() + ": " + ec.message());
  unit.setFile((folder.path() / std::filesystem::path(staged->imagePath).filename()).string());
  std::vector<vm::ProgramInfo*> instances;
  try {
    for (const auto& name : names) {
      if (std::count(names.begin(), names.end(), name) > 1) throw hostError("program '" + name + "' named twice");
      auto program = std::unique_ptr<HostedProgram>(new HostedProgram(*this, staged->programs.size(), name));
      try {
        program->instance_ = vm::VirtualMachine::loadProgram(unit, name, true);
      } catch (const std::logic_error&) {
        throw hostError("'" + name + "' is not a program of the unit " + unit.name());
      } catch (const std::exception& e) {
        // Named as the user knows it, not by its copy.
        std::string what = e.what();
        const std::string copy = folder.path().string(), original = nativePath.parent_path().string();
        for (auto at = what.find(copy); at != std::string::npos; at = what.find(copy, at + original.size()))
          what.replace(at, copy.size(), original);
        throw hostError("cannot set up program '" + name + "': " + what);
      }
      if (program->instance_ == nullptr) throw hostError("program '" + name + "' not found in the unit " + unit.name());
      instances.push_back(program->instance_);
      staged->programs.push_back(std::move(program));
    }
  } catch (...) {
    unit.setFile(staged->imagePath);
    throw;
  }
  unit.setFile(staged->imagePath);
  // The records read the statistics of the programs that will run: one the
  // running application has goes on as it is, with its statistics (its
  // staged twin is freed with what is left staged), a new one is the staged.
  std::vector<TaskStatisticsBlock::Source> hosted;
  for (const auto& program : staged->programs) {
    const HostedProgram* runs = program.get();
    for (const auto& running : programs_)
      if (sameName(running->name_, program->name_)) runs = running.get();
    hosted.push_back({program->name(), &runs->statistics()});
  }
  staged->taskStatistics = std::make_unique<TaskStatisticsBlock>(std::move(hosted));
  instances.push_back(staged->taskStatistics.get());
  staged->symbols->attach(unit, instances);
  const auto manifest = options_.watchdog ? decltype(manifestWatchdogs(""))() : manifestWatchdogs(staged->imagePath);
  for (auto& program : staged->programs) {
    program->watchdog_ = options_.watchdog;
    for (const auto& [name, watchdog] : manifest)
      if (sameName(name, program->name_)) program->watchdog_ = watchdog;
    program->machine_ = std::make_unique<vm::VirtualMachine>();
    try {
      unit.memoryBudget().charge(options_.stackSize, "the stack of program '" + program->name_ + "'");
      program->machine_->init(options_.stackSize, *staged->symbols);
    } catch (const std::exception& e) {
      throw hostError("cannot set up " + std::to_string(options_.stackSize) + " bytes of stack for program " +
                      program->name_ + ": " + e.what());
    }
    program->machine_->begin(*program->instance_);
  }
  if (persistFile_) staged->persistFile = std::make_unique<PersistFile>(unit, persistFile_->path());
  return staged;
}

void Controller::setOnlineChange(OnlineChangeSource source) {
  if (tasksStarted_) throw std::logic_error("setOnlineChange: only before start()");
  if (source.image.empty()) throw std::invalid_argument("setOnlineChange: no image");
  if (source.poll <= std::chrono::milliseconds(0)) throw std::invalid_argument("setOnlineChange: no poll interval");
  // What is there now is the running application, or one not yet complete.
  changeSeen_ = Pt::System::FileVersion::of(source.image);
  onlineChange_ = std::move(source);
}

OnlineChangeOutcome Controller::takeOnlineChange(bool dryRun, const std::string& asker) {
  OnlineChangeOutcome outcome;
  if (!onlineChange_) {
    outcome.error = "online change is not enabled";
    return outcome;
  }
  const OnlineChangeSource& source = *onlineChange_;
  const std::string said = options_.name + ": online change to " + source.image +
                           (asker.empty() ? std::string() : " (asked for by " + asker + ")");
  if (stopRequested_.load(std::memory_order_acquire) || shutDown_ || !tasksStarted_) {
    outcome.error = "the controller is not running";
    return outcome;
  }
  try {
    // Taken as it is now; a newer file is taken by the next look.
    const auto version = Pt::System::FileVersion::of(source.image);
    if (!dryRun) changeSeen_ = version;
    if (!version.exists) throw hostError("there is no unit image " + source.image);
    ApplicationChange change;
    change.image = source.image;
    if (source.prepare) change = source.prepare(source.image);
    change.strict = source.strict;
    if (dryRun) {
      outcome.report = checkChange(change);
      return outcome;
    }
    outcome.report = changeApplication(change);
    outcome.taken = true;
    outcome.pause = lastChangePause();
    err_ << said << " taken, the tasks held for "
         << std::chrono::duration_cast<std::chrono::microseconds>(outcome.pause).count() << " us\n"
         << outcome.report.text(false) << std::flush;
  } catch (const std::exception& e) {
    outcome.error = e.what();
    if (!dryRun) err_ << said << ": " << outcome.error << "; the running application goes on" << std::endl;
  }
  return outcome;
}

void Controller::requestOnlineChange(bool dryRun, std::string asker,
                                     std::function<void(const OnlineChangeOutcome&)> done) {
  loop().post([this, dryRun, asker = std::move(asker), done = std::move(done)] {
    const OnlineChangeOutcome outcome = takeOnlineChange(dryRun, asker);
    if (done) done(outcome);
  });
}

void Controller::prepareServices(const Staged& staged) {
  // The services work out what they need of the new application.
  const ChangeCandidate candidate{staged.imagePath, *staged.unit, *staged.symbols};
  for (std::size_t i = 0; i < servicesStarted_; ++i) {
    std::string why;
    try {
      why = services_[i]->prepareChange(*this, candidate);
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (!why.empty()) throw hostError("the change is refused: " + why);
  }
}

TransferReport Controller::checkChange(const ApplicationChange& change) {
  if (unit_ == nullptr) throw std::logic_error("checkChange: nothing loaded");
  auto staged = stage(change.image, change.programs ? *change.programs : options_.programs, change.programPeriods);
  std::vector<vm::ProgramInfo*> before, after;
  for (const auto& program : programs_) before.push_back(program->instance_);
  for (const auto& program : staged->programs) after.push_back(program->instance_);
  TransferReport report = StateTransfer(*unit_, before, *staged->unit, after).report();
  // Running services would refuse what does not resolve against it (a
  // Modbus map file edited with the application).
  prepareServices(*staged);
  return report;
}

TransferReport Controller::changeApplication(const ApplicationChange& change) {
  if (!tasksStarted_ || shutDown_) throw std::logic_error("changeApplication: the controller does not run");
  for (std::size_t i = 0; i < servicesStarted_; ++i) {
    const auto why = services_[i]->changeRefusal(*this);
    if (!why.empty()) throw hostError("the change is refused: " + why);
  }
  std::unique_ptr<Staged> staged;
  try {
    staged = stage(change.image, change.programs ? *change.programs : options_.programs, change.programPeriods);
  } catch (const std::exception& e) {
    throw hostError(std::string("the change is refused: ") + e.what());
  }
  std::vector<vm::ProgramInfo*> before, after;
  for (const auto& program : programs_) before.push_back(program->instance_);
  for (const auto& program : staged->programs) after.push_back(program->instance_);
  const StateTransfer transfer(*unit_, before, *staged->unit, after);
  if (change.strict) {
    const auto refused = transfer.report().strictViolations();
    if (!refused.empty()) {
      TransferReport violations{refused};
      throw hostError("the change is refused by the strict policy, which lets no variable be reset or dropped:\n" +
                      violations.text());
    }
  }

  prepareServices(*staged);

  // The services let go of the old application.
  std::size_t told = 0;
  const auto tellChanged = [&] {
    while (told > 0) {
      try {
        services_[--told]->applicationChanged(*this);
      } catch (const std::exception& e) {
        err_ << options_.name << ": " << e.what() << std::endl;
      }
    }
  };
  try {
    for (; told < servicesStarted_; ++told) services_[told]->applicationChanging(*this);
  } catch (const std::exception& e) {
    ++told;
    tellChanged();
    throw hostError(std::string("the change is refused: ") + e.what());
  }

  std::unique_ptr<PersistWriter> writer;
  if (staged->persistFile) writer = makePersistWriter(*staged->persistFile);

  // Nothing below allocates while the cycle locks are held.
  std::vector<std::unique_ptr<HostedProgram>> next;
  std::vector<HostedProgram*> restart;  // a task at another period
  std::vector<HostedProgram*> fresh;    // a task of its own, new
  std::vector<bool> taken(programs_.size(), false);
  std::vector<std::unique_ptr<HostedProgram>> removed;
  next.reserve(staged->programs.size());
  restart.reserve(staged->programs.size());
  fresh.reserve(staged->programs.size());
  removed.reserve(programs_.size());

  // Every task at the same cycle boundary: each cycle lock taken in turn
  // keeps its program from starting another cycle.
  if (persistWriter_) persistWriter_->stop();  // its own thread stays out; tasks find nothing asked
  std::vector<HostedProgram*> held;
  held.reserve(programs_.size());
  const auto deadline = std::chrono::steady_clock::now() + change.cycleWait;
  std::chrono::steady_clock::time_point heldSince{};
  const auto releaseAll = [&] {
    for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)->cycleLock_.unlock();
    held.clear();
  };
  for (auto& program : programs_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!program->cycleLock_.try_lock_for(std::max(left, std::chrono::milliseconds(0)))) {
      releaseAll();
      if (persistWriter_) persistWriter_->start();
      tellChanged();
      throw hostError("the change is refused: a cycle of program " + program->name_ + " did not end within " +
                      std::to_string(change.cycleWait.count()) + " ms (does it stand at a breakpoint?)");
    }
    if (held.empty()) heldSince = std::chrono::steady_clock::now();
    held.push_back(program.get());
  }

  // No cycle runs: move the state, then the new application in, the old
  // one's parts out into what is left staged.
  {
    Pt::System::MutexLock globals(unit_->globalMutex());
    transfer.apply();
  }
  for (auto& incoming : staged->programs) {
    std::size_t i = 0;
    while (i < programs_.size() && !sameName(programs_[i]->name_, incoming->name_)) ++i;
    if (i == programs_.size()) {
      fresh.push_back(incoming.get());
      next.push_back(std::move(incoming));
      continue;
    }
    taken[i] = true;
    HostedProgram& running = *programs_[i];
    std::swap(running.instance_, incoming->instance_);
    // The machine stays, with its context: a debugger bound to it keeps
    // its connection and its points.
    running.machine_->switchProgram(*running.instance_, *staged->symbols);
    std::swap(running.watchdog_, incoming->watchdog_);
    running.index_ = incoming->index_;
    running.instance_->setTask(running.task_.get());
    if (periodOf(running.name_, staged->periods) != running.period_) restart.push_back(&running);
    next.push_back(std::move(programs_[i]));
    // What is left holds the old instance and machine.
  }
  staged->programs.erase(std::remove(staged->programs.begin(), staged->programs.end(), nullptr),
                         staged->programs.end());
  for (std::size_t i = 0; i < programs_.size(); ++i) {
    if (taken[i]) continue;
    programs_[i]->finished_.store(true, std::memory_order_release);  // its waiting cycle does nothing
    removed.push_back(std::move(programs_[i]));
  }
  programs_ = std::move(next);
  std::size_t finished = 0;
  for (const auto& program : programs_)
    if (program->finished_.load(std::memory_order_acquire)) ++finished;
  programsFinished_.store(finished, std::memory_order_release);
  std::swap(unit_, staged->unit);
  std::swap(symbols_, staged->symbols);
  std::swap(taskStatistics_, staged->taskStatistics);
  std::swap(imageBytes_, staged->imageBytes);
  std::swap(imagePath_, staged->imagePath);
  if (persistFile_) {
    std::swap(persistFile_, staged->persistFile);
    std::swap(persistWriter_, staged->persistWriter);
    persistWriter_ = std::move(writer);  // read by the tasks, under their cycle locks
  }
  releaseAll();
  // From here the tasks run the new code.
  options_.image = change.image;
  options_.programPeriods = staged->periods;
  options_.programs = staged->programNames;
  lastPause_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - heldSince).count());

  changes_.fetch_add(1, std::memory_order_acq_rel);
  if (persistWriter_) persistWriter_->start();
  for (auto& program : removed) {
    program->task_->stop();
    // Its machine ends now, not at shutdown: the libraries only it bound
    // clean up, those a running program binds as well stay as they are. The
    // change has been made; a cleanup that fails is told, not thrown.
    try {
      if (program->machine_) program->machine_->end();
    } catch (const std::exception& e) {
      err_ << options_.name << ": program " << program->name_ << " ended: " << e.what() << std::endl;
    }
    staged->programs.push_back(std::move(program));
  }
  for (HostedProgram* program : restart) {
    program->instance_->setTask(nullptr);
    program->task_->stop();
    makeTask(*program, periodOf(program->name_, options_.programPeriods));
    program->task_->start();
  }
  for (HostedProgram* program : fresh) {
    makeTask(*program, periodOf(program->name_, options_.programPeriods));
    program->task_->start();
  }
  startWatchdogTimer();
  changeTaken_ = true;
  tellChanged();
  changeTaken_ = false;
  // The old application goes once no thread can be inside it: the tasks
  // left it when they took the new code, the services with their hooks.
  staged.reset();
  return transfer.report();
}

}  // namespace kivo::host
