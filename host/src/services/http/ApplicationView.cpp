/*
 * Turns the controller's symbols, values and task counters into JSON for HTTP requests, and
 * carries out writes, pauses and resumes. A path is resolved to a symbol, the symbol's memory
 * section tells which program's cycle lock guards its bytes, and a cached layout converts between
 * those bytes and literal text. treeMutex_ covers symbol lookups and the layout cache,
 * windowMutex_ the two statistics samples and the remembered program names; no method here holds
 * both at once. Around an application change, applicationChanging() must run while the old
 * programs are still listed, and applicationChanged() once the new ones are.
 */
#include "ApplicationView.h"

#include <kivo/host/Controller.h>
#include <kivo/host/HostedProgram.h>

#include <kivo/vm/Symbol.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/ValueLiteral.h>
#include <kivo/vm/ValueText.h>
#include <kivo/vm/VirtualMachine.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace kivo::host {

namespace {

// Folds byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char may hold.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

ApplicationView::ApplicationView(Controller& controller) : controller_(controller) {
  // The start is the first window's beginning: every counter at zero.
  const auto now = std::chrono::steady_clock::now();
  // One zero snapshot per program, in program order: tasks() indexes a sample by the program's
  // position.
  older_ = {now, std::vector<TaskStatistics::Snapshot>(controller.programs().size())};
  newer_ = older_;
}

// A base stack section has the same number as the program's index, so section 1 is the second
// program. Everything else gives -1, which callers treat as data no cycle lock guards.
int ApplicationView::programOf(const vm::Symbol& symbol) const {
  const unsigned section = symbol.memorySection();
  if (vm::VirtualMachine::isBaseStack(section) && section < controller_.programs().size())
    return static_cast<int>(section);
  return -1;
}

const std::string& ApplicationView::programName(std::size_t index) const {
  return controller_.programs().at(index)->name();
}

// The program's name for a variable on its stack, otherwise one of two fixed words for global
// data.
std::string ApplicationView::section(const vm::Symbol& symbol) const {
  const int program = programOf(symbol);
  if (program >= 0) return programName(static_cast<std::size_t>(program));
  return vm::VirtualMachine::isBaseGlobalPers(symbol.memorySection()) ? "persistent" : "global";
}

// The caller holds treeMutex_. Layouts are built on first use and keyed by the symbol's address,
// so the cache must be emptied when the symbols change. The shared pointer keeps a layout alive
// for a caller still formatting with it after that.
std::shared_ptr<const vm::ValueLayout> ApplicationView::layoutLocked(const vm::Symbol& symbol) {
  auto& layout = layouts_[&symbol];
  if (!layout) layout = std::make_shared<const vm::ValueLayout>(vm::ValueLiteral::layoutOf(symbol));
  return layout;
}

std::shared_ptr<const vm::ValueLayout> ApplicationView::layout(const vm::Symbol& symbol) {
  Pt::System::MutexLock lock(treeMutex_);
  return layoutLocked(symbol);
}

nlohmann::json ApplicationView::node(const vm::Symbol& symbol) {
  const vm::Symbol* child = symbol.first();
  nlohmann::json n = {{"path", symbol.path()}, {"name", symbol.name()}, {"section", section(symbol)},
                      {"size", symbol.size()}};
  if (child != nullptr) {
    const std::string childName = child->name();
    // Elements are recognised by their name: a first child whose name starts with '[' makes the
    // parent an array, any other name a structure.
    n["type"] = !childName.empty() && childName.front() == '[' ? "ARRAY" : "STRUCT";
    n["children"] = true;
    n["writable"] = true;
  } else {
    n["type"] = vm::ValueText::typeName(symbol.dataType());
    n["children"] = false;
    // A leaf can be written only when its type and size have a literal form; a compound is always
    // offered as writable.
    n["writable"] = vm::ValueText::hasLiteral(symbol.dataType(), symbol.size());
  }
  return n;
}

// Lists one level, the roots for an empty path. The limit is capped, whatever the request asks
// for.
nlohmann::json ApplicationView::tree(const std::string& path, std::size_t offset, std::size_t limit) {
  limit = std::min(limit, kMaxChildren);
  Pt::System::MutexLock lock(treeMutex_);
  const vm::Symbol* first = nullptr;
  if (path.empty()) {
    first = controller_.symbols().first();
  } else {
    const vm::Symbol* parent = controller_.symbols().find(path);
    if (parent == nullptr) throw HttpError(404, "unknown variable '" + path + "'");
    first = parent->first();
  }
  nlohmann::json children = nlohmann::json::array();
  std::size_t total = 0;
  // The walk goes on past the page so that total counts all siblings: with 5 children, offset 2
  // and limit 2, the third and fourth are returned and total is 5.
  for (const vm::Symbol* s = first; s != nullptr; s = s->next(), ++total)
    if (total >= offset && children.size() < limit) children.push_back(node(*s));
  return {{"path", path}, {"total", total}, {"offset", offset}, {"children", std::move(children)}};
}

// Matches the text anywhere in the full path, ignoring case; an empty text matches every symbol.
nlohmann::json ApplicationView::search(const std::string& text, std::size_t limit) {
  limit = std::min(limit, kMaxSearchResults);
  const std::string wanted = lowered(text);
  nlohmann::json results = nlohmann::json::array();
  Pt::System::MutexLock lock(treeMutex_);
  // Depth first, in tree order, within a budget: a large array must not
  // keep the request (and the tree lock) busy for long.
  std::vector<const vm::Symbol*> stack;
  if (const vm::Symbol* first = controller_.symbols().first()) stack.push_back(first);
  std::size_t visited = 0;
  bool complete = true;
  while (!stack.empty()) {
    // Checked only while symbols are left, so a search whose last allowed result is also the last
    // symbol still counts as complete.
    if (results.size() >= limit || visited >= kSearchBudget) {
      complete = false;
      break;
    }
    const vm::Symbol* s = stack.back();
    stack.pop_back();
    ++visited;
    // The sibling goes on the stack before the child, so the child is popped first and a whole
    // subtree is visited before the next sibling.
    if (const vm::Symbol* next = s->next()) stack.push_back(next);
    if (const vm::Symbol* child = s->first()) stack.push_back(child);
    if (lowered(s->path()).find(wanted) != std::string::npos) results.push_back(node(*s));
  }
  return {{"query", text}, {"results", std::move(results)}, {"complete", complete}};
}

// Null for an unknown path: values() then lists the path as unknown, write() answers 404.
const vm::Symbol* ApplicationView::resolve(const std::string& path) {
  Pt::System::MutexLock lock(treeMutex_);
  return controller_.symbols().find(path);
}

// The result runs parallel to the symbols given, and busy to the programs. A value stays empty for
// a null symbol, one of size zero, an incomplete read or a program that was busy.
ApplicationView::Reading ApplicationView::read(const std::vector<const vm::Symbol*>& symbols,
                                               std::chrono::milliseconds wait) {
  const auto& programs = controller_.programs();
  Reading reading;
  reading.values.resize(symbols.size());
  reading.busy.assign(programs.size(), false);
  std::vector<std::vector<unsigned char>> bytes(symbols.size());
  std::vector<bool> copied(symbols.size(), false);
  auto copy = [&](std::size_t i) {
    const vm::Symbol& s = *symbols[i];
    bytes[i].resize(s.size());
    // Only a read of the full size counts, so a partly filled buffer is never formatted.
    copied[i] = s.size() > 0 && controller_.symbols().read(s, bytes[i].data(), bytes[i].size(), true, 0) == s.size();
  };
  // Each program between two of its cycles, once for all its variables;
  // the globals under the unit's global lock, which read() takes per copy.
  std::vector<std::vector<std::size_t>> byProgram(programs.size());
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (symbols[i] == nullptr) continue;
    const int program = programOf(*symbols[i]);
    if (program < 0)
      copy(i);
    else
      byProgram[static_cast<std::size_t>(program)].push_back(i);
  }
  for (std::size_t p = 0; p < programs.size(); ++p) {
    // A program none of whose variables were asked for is neither waited for nor reported busy.
    if (byProgram[p].empty()) continue;
    std::unique_lock<CycleLock> cycle(programs[p]->cycleLock(), std::defer_lock);
    // The wait applies to each program in turn: with 3 programs that do not end their cycle, the
    // call takes about three times the wait.
    if (!cycle.try_lock_for(wait)) {
      reading.busy[p] = true;
      continue;
    }
    for (std::size_t i : byProgram[p]) copy(i);
  }
  // Formatting happens after the cycle locks are released, so a program is held up only while its
  // bytes are copied.
  for (std::size_t i = 0; i < symbols.size(); ++i)
    if (copied[i]) reading.values[i] = vm::ValueLiteral::format(*layout(*symbols[i]), bytes[i].data());
  return reading;
}

// Every known path gets an entry, null when its value could not be read; the busy list names the
// programs that did not end their cycle in time.
nlohmann::json ApplicationView::values(const std::vector<std::string>& paths) {
  std::vector<const vm::Symbol*> symbols;
  nlohmann::json unknown = nlohmann::json::array();
  for (const auto& path : paths) {
    symbols.push_back(resolve(path));
    if (symbols.back() == nullptr) unknown.push_back(path);
  }
  const Reading reading = read(symbols, kCycleWait);
  nlohmann::json values = nlohmann::json::object();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (symbols[i] == nullptr) continue;
    values[paths[i]] = reading.values[i] ? nlohmann::json(*reading.values[i]) : nlohmann::json();
  }
  nlohmann::json busy = nlohmann::json::array();
  for (std::size_t p = 0; p < reading.busy.size(); ++p)
    if (reading.busy[p]) busy.push_back(programName(p));
  return {{"values", std::move(values)}, {"unknown", std::move(unknown)}, {"busy", std::move(busy)}};
}

// Answers with the value read back from memory after the write, not with the literal that was
// sent.
nlohmann::json ApplicationView::write(const std::string& path, const std::string& literal) {
  const vm::Symbol* symbol = resolve(path);
  if (symbol == nullptr) throw HttpError(404, "unknown variable '" + path + "'");
  const std::shared_ptr<const vm::ValueLayout> shape = layout(*symbol);
  const int program = programOf(*symbol);
  // The current value, the literal over it, the result back: all between
  // the same two cycles, so that the members a literal leaves out keep what
  // the program has. The globals: under the unit's global lock throughout.
  std::unique_lock<CycleLock> cycle;
  // The cycle lock is held until the method returns, so no cycle of this program comes between
  // reading the old value and reading back the new one.
  if (program >= 0) {
    cycle = std::unique_lock(controller_.programs()[static_cast<std::size_t>(program)]->cycleLock(), kCycleWait);
    if (!cycle.owns_lock())
      throw HttpError(409, "program " + programName(static_cast<std::size_t>(program)) +
                               " does not end its cycle (it stands at a breakpoint): nothing written");
  }
  std::vector<unsigned char> bytes(symbol->size());
  std::string value;
  auto exchange = [&](bool lock) {
    if (controller_.symbols().read(*symbol, bytes.data(), bytes.size(), lock, 0) != bytes.size())
      throw HttpError(500, "the value of '" + path + "' could not be read");
    try {
      // Parses over the current bytes: with a = 1 and b = 2, a literal that sets only b to 5
      // leaves a = 1 and b = 5. A bad literal throws before the write, so memory stays as it was.
      vm::ValueLiteral::parse(*shape, literal, bytes.data());
    } catch (const std::invalid_argument& e) {
      throw HttpError(400, e.what());
    }
    if (controller_.symbols().write(*symbol, bytes.data(), bytes.size(), lock, 0) != bytes.size())
      throw HttpError(500, "the value of '" + path + "' could not be written");
    if (controller_.symbols().read(*symbol, bytes.data(), bytes.size(), lock, 0) != bytes.size())
      throw HttpError(500, "the value of '" + path + "' could not be read back");
  };
  if (program >= 0) {
    exchange(true);
  } else {
    // The mutex is taken here once for all three accesses, hence false: read() and write() must
    // not take it again themselves.
    Pt::System::MutexLock global(controller_.globalMutex());
    exchange(false);
  }
  value = vm::ValueLiteral::format(*shape, bytes.data());
  return {{"path", path}, {"value", std::move(value)}};
}

nlohmann::json ApplicationView::programs() {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& program : controller_.programs()) {
    // A short look: a program whose cycle does not end stands at a
    // breakpoint (or hangs), and the page shows it stopped.
    std::unique_lock<CycleLock> cycle(program->cycleLock(), std::chrono::milliseconds(20));
    // The lock is held while the entry is built and released before the next program. Each program
    // that does not end its cycle adds 20 ms to the answer.
    list.push_back({{"name", program->name()},
                    {"cycles", program->cycles()},
                    {"busy", !cycle.owns_lock()},
                    {"paused", program->cyclesPaused()}});
  }
  return {{"paused", controller_.tasksPaused()}, {"programs", std::move(list)}};
}

namespace {

// Nanoseconds to microseconds, keeping the fraction: 1500 gives 1.5.
double micros(std::int64_t ns) { return static_cast<double>(ns) / 1000.0; }

nlohmann::json lateness(const TaskStatistics::Snapshot& s) {
  return {{"p50", micros(s.latePercentile(0.5))}, {"p99", micros(s.latePercentile(0.99))}, {"max", micros(s.lateMax)}};
}

}  // namespace

// Execution times and counts cover the whole run; lateness is given both for the whole run and for
// a recent window.
nlohmann::json ApplicationView::tasks() {
  const auto& programs = controller_.programs();
  // Read first, from the tasks' atomic counters: nothing here waits for a
  // cycle or holds one up.
  Sample now{std::chrono::steady_clock::now(), {}};
  now.tasks.reserve(programs.size());
  for (const auto& program : programs) now.tasks.push_back(program->statistics().snapshot());
  Sample since;
  {
    Pt::System::MutexLock lock(windowMutex_);
    // Two samples make the window slide. With a window of W and frequent calls, the reported span
    // grows from W to almost 2W, then the samples move up and it falls back to about W. Measuring
    // from the newer sample instead would give spans near zero just after each move.
    if (now.taken - newer_.taken >= kStatisticsWindow) {
      older_ = std::move(newer_);
      newer_ = now;
    }
    // Copied out so that the percentiles are worked out without holding the lock.
    since = older_;
  }
  const double windowS = std::chrono::duration<double>(now.taken - since.taken).count();
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const TaskStatistics::Snapshot& total = now.tasks[i];
    // Both snapshots must belong to the same program; applicationChanged() keeps the positions
    // matched.
    const TaskStatistics::Snapshot window = TaskStatistics::window(total, since.tasks[i]);
    list.push_back({{"program", programs[i]->name()},
                    {"periodMs", std::chrono::duration<double, std::milli>(programs[i]->period()).count()},
                    {"paused", programs[i]->cyclesPaused()},
                    {"cycles", total.cycles},
                    {"overruns", total.overruns},
                    {"watchdogViolations", total.watchdogViolations},
                    {"execUs",
                     {{"last", micros(total.execLast)},
                      {"min", micros(total.execMin)},
                      {"mean", micros(total.execMean())},
                      {"max", micros(total.execMax)}}},
                    {"latenessUs", {{"window", lateness(window)}, {"sinceStart", lateness(total)}}}});
  }
  return {{"paused", controller_.tasksPaused()}, {"windowS", windowS}, {"tasks", std::move(list)}};
}

// Remembers the order the samples are in now, since they hold no names of their own.
void ApplicationView::applicationChanging() {
  Pt::System::MutexLock lock(windowMutex_);
  namesBefore_.clear();
  for (const auto& program : controller_.programs()) namesBefore_.push_back(program->name());
}

void ApplicationView::applicationChanged() {
  {
    Pt::System::MutexLock lock(treeMutex_);
    // The keys are addresses of symbols from before the change; layouts are built again on demand.
    layouts_.clear();
  }
  Pt::System::MutexLock lock(windowMutex_);
  // Refused before the names were taken: the programs are those of before.
  if (namesBefore_.empty()) return;
  const auto& programs = controller_.programs();
  // Moves each snapshot to its program's new position by name. From Main, Extra to Extra, Added,
  // position 0 takes the old snapshot 1 and position 1 starts at zero. The time taken stays, so
  // the window runs on across the change.
  for (Sample* sample : {&older_, &newer_}) {
    Sample next{sample->taken, std::vector<TaskStatistics::Snapshot>(programs.size())};
    for (std::size_t i = 0; i < programs.size(); ++i)
      for (std::size_t j = 0; j < namesBefore_.size() && j < sample->tasks.size(); ++j)
        if (namesBefore_[j] == programs[i]->name()) next.tasks[i] = sample->tasks[j];
    *sample = std::move(next);
  }
  // Empty again, so that a later change refused before applicationChanging() leaves the samples
  // alone.
  namesBefore_.clear();
}

// Answers with the state after the switch, so the caller needs no second request.
nlohmann::json ApplicationView::setRunning(bool running) {
  if (running)
    controller_.resumeTasks();
  else
    // A program standing at a breakpoint does not end its cycle: the pause
    // holds anyway, and that program shows busy.
    controller_.pauseTasks(std::chrono::milliseconds(500));
  return programs();
}

// Acts on the first program of that name and leaves the others as they are, but answers with the
// whole list.
nlohmann::json ApplicationView::setProgramRunning(const std::string& name, bool running) {
  for (const auto& program : controller_.programs()) {
    if (program->name() != name) continue;
    if (running)
      program->resumeCycles();
    else
      // As for the whole application: the pause holds even when a cycle
      // that stands at a breakpoint does not end in time.
      program->pauseCycles(std::chrono::milliseconds(500));
    return programs();
  }
  throw HttpError(404, "unknown program '" + name + "'");
}

}  // namespace kivo::host
