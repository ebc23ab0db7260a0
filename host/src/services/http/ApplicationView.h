#pragma once

#include <Pt/System/Mutex.h>
#include <Pt/ThreadSafety.h>

#include <kivo/host/TaskStatistics.h>
#include <kivo/vm/ValueLayout.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kivo::vm {
class Symbol;
}

namespace kivo::host {

class Controller;

/// A request the API refuses, with the HTTP status that says why.
class HttpError : public std::runtime_error {
public:
  HttpError(int status, const std::string& what) : std::runtime_error(what), status_(status) {}
  int status() const { return status_; }

private:
  int status_;
};

/// The running application as the web API shows it: the variable tree, the
/// values of paths, writes of IEC literals, the programs and the pause.
/// Any thread. The symbol tree is only walked under the view's own lock
/// (the symbol manager builds it on demand and wants one thread at a time);
/// values are copied under the locks of their memory (a program's cycle
/// lock with a bounded wait, the unit's global lock), each lock only for
/// the copy, and formatted after it is released. Values are IEC literals
/// of vm::ValueLiteral, the codec of the tools: elementary values as
/// vm::ValueText has them, structures and arrays whole.
class ApplicationView {
public:
  /// How long a read or a write waits for a program's cycle to end before
  /// it reports the program busy (standing at a breakpoint).
  static constexpr std::chrono::milliseconds kCycleWait{200};
  /// The most children one tree answer lists, and search results.
  static constexpr std::size_t kMaxChildren = 1000;
  static constexpr std::size_t kMaxSearchResults = 200;
  /// Symbols a search visits at most before it answers what it found.
  static constexpr std::size_t kSearchBudget = 50000;

  explicit ApplicationView(Controller& controller);

  /// The children of path ("" for the top level), from offset, at most
  /// limit: {"path", "total", "offset", "children": [node...]}. Throws
  /// HttpError 404 for an unknown path.
  nlohmann::json tree(const std::string& path, std::size_t offset, std::size_t limit);
  /// Variables whose path contains text (any case), in tree order:
  /// {"query", "results": [node...], "complete"}.
  nlohmann::json search(const std::string& text, std::size_t limit);

  /// A resolved variable; null when the path is unknown.
  const vm::Symbol* resolve(const std::string& path);

  /// The values of symbols read in one pass: one cycle lock per program.
  /// Values of a busy program (one whose cycle did not end within wait)
  /// stay empty, and busy[program] is set.
  struct Reading {
    std::vector<std::optional<std::string>> values;
    std::vector<bool> busy;
  };
  Reading read(const std::vector<const vm::Symbol*>& symbols, std::chrono::milliseconds wait);

  /// {"values": {path: literal or null}, "unknown": [...], "busy": [program...]}.
  nlohmann::json values(const std::vector<std::string>& paths);
  /// Parses literal for the variable at path and writes it between two
  /// cycles (a structure's or array's members the literal leaves out keep
  /// their values); answers the value read back. Throws HttpError 404
  /// (unknown path), 400 (not a value of the type), 409 (the program is
  /// busy).
  nlohmann::json write(const std::string& path, const std::string& literal);

  /// {"paused", "programs": [{"name", "cycles", "busy", "paused"}]}; busy:
  /// the cycle did not end within a short wait (the program stands at a
  /// breakpoint); paused: the program's own pause holds.
  nlohmann::json programs();
  /// Each task's statistics as the host records them (read from its
  /// atomic counters, no lock of the cycle), lateness over the last window
  /// and since the start; see the API description.
  nlohmann::json tasks();
  /// Pauses or resumes every task; answers programs().
  nlohmann::json setRunning(bool running);
  /// Pauses or resumes one program's cycles; answers programs(). Throws
  /// HttpError 404 for an unknown program.
  nlohmann::json setProgramRunning(const std::string& name, bool running);

  /// The span of the lateness window of tasks(): the figures cover the
  /// cycles since a snapshot at least this old (and, once tasks() is asked
  /// at least this often, at most twice as old).
  static constexpr std::chrono::seconds kStatisticsWindow{10};

  /// The program whose memory section the symbol lies in, or -1 for the
  /// global memories.
  int programOf(const vm::Symbol& symbol) const;
  const std::string& programName(std::size_t index) const;

  /// The layout of a symbol's value, made once.
  std::shared_ptr<const vm::ValueLayout> layout(const vm::Symbol& symbol);

  /// Around a change of the application, while nothing else uses the view:
  /// the names of the programs before it, then the layouts forgotten (they
  /// belong to the old symbols) and the statistics window carried over by
  /// program name (a new program's from zero).
  void applicationChanging();
  void applicationChanged();

private:
  nlohmann::json node(const vm::Symbol& symbol) KIVO_REQUIRES(treeMutex_);
  std::shared_ptr<const vm::ValueLayout> layoutLocked(const vm::Symbol& symbol) KIVO_REQUIRES(treeMutex_);
  std::string section(const vm::Symbol& symbol) const;

  /// A snapshot of every task's statistics and when it was taken.
  struct Sample {
    std::chrono::steady_clock::time_point taken;
    std::vector<TaskStatistics::Snapshot> tasks;
  };

  Controller& controller_;
  Pt::System::Mutex windowMutex_;
  // The window of tasks() runs from older to now; newer becomes older once
  // it is a window old.
  Sample older_ KIVO_GUARDED_BY(windowMutex_);
  Sample newer_ KIVO_GUARDED_BY(windowMutex_);
  std::vector<std::string> namesBefore_ KIVO_GUARDED_BY(windowMutex_);
  Pt::System::Mutex treeMutex_;
  std::unordered_map<const vm::Symbol*, std::shared_ptr<const vm::ValueLayout>> layouts_
      KIVO_GUARDED_BY(treeMutex_);
};

}  // namespace kivo::host
