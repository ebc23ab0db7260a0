#pragma once

#include <Pt/Api.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace Pt::System {

/// One log record as a sink receives it.
struct LogRecord {
  std::string logger;
  int level;
  std::string message;
};

/// Where records go. The default sink writes one line per record to
/// standard error. write() may be called from any thread at once.
class KIVO_PT_API LogSink {
public:
  virtual ~LogSink();
  virtual void write(const LogRecord& record) = 0;
};

/// A named logger with a numeric level: a record of level L is built and
/// written only when the logger's level is at least L (the kit writes 200
/// for failures, 300 for lookup misses). Loggers live for the whole process;
/// get(), setLevel() and log() are safe from any thread.
///
/// Levels are set by name: a level set for "kivo.vm" applies to
/// "kivo.vm.SymbolManager" too unless that name has a level of its own.
/// Loggers without any set level use the default level.
class KIVO_PT_API Logger {
public:
  static constexpr int kDefaultLevel = 200;

  /// The logger of this name, created on first use.
  static Logger& get(const std::string& name);

  /// Sets the level of every logger whose name is name or starts with
  /// name followed by '.', now and for loggers created later.
  static void setLevel(const std::string& name, int level);
  /// Sets the level used where no name matches.
  static void setDefaultLevel(int level);
  /// Parses "NAME=LEVEL" and applies it; LEVEL is a number or one of the
  /// names off (0), error (200), warning (300), info (400), debug (500).
  /// Throws std::invalid_argument on bad text.
  static void configure(const std::string& assignment);
  /// The names of the loggers created so far, in order.
  static std::vector<std::string> names();

  /// Replaces the sink for all loggers; null restores the default. Returns
  /// the previous sink.
  static std::shared_ptr<LogSink> setSink(std::shared_ptr<LogSink> sink);

  const std::string& name() const { return name_; }
  int level() const { return level_.load(std::memory_order_relaxed); }
  bool enabled(int recordLevel) const { return level() >= recordLevel; }

  /// Writes a record that is already built, if enabled.
  void log(int recordLevel, const std::string& message) const;
  /// Builds the record with build() only if enabled.
  template <class Build>
  void logWith(int recordLevel, Build&& build) const {
    if (enabled(recordLevel)) write(recordLevel, build());
  }

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

private:
  friend class LoggerRegistry;
  explicit Logger(std::string name, int level) : name_(std::move(name)), level_(level) {}
  void write(int recordLevel, const std::string& message) const;

  std::string name_;
  std::atomic<int> level_;
};

}  // namespace Pt::System

/// Streams the record's parts only when the logger's level allows it:
///   PT_LOG(logger, 200, "cannot read " << path);
#define PT_LOG(logger, recordLevel, parts)                     \
  do {                                                         \
    const ::Pt::System::Logger& ptLogger_ = (logger);          \
    if (ptLogger_.enabled(recordLevel)) {                      \
      std::ostringstream ptLogStream_;                         \
      ptLogStream_ << parts;                                   \
      ptLogger_.log(recordLevel, ptLogStream_.str());          \
    }                                                          \
  } while (false)
