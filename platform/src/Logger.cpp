#include <Pt/System/Logger.h>

#include <Pt/System/Mutex.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <stdexcept>

namespace Pt::System {

namespace {

class StderrSink final : public LogSink {
public:
  void write(const LogRecord& r) override {
    MutexLock lock(mutex_);
    std::cerr << r.logger << " [" << r.level << "] " << r.message << '\n' << std::flush;
  }

private:
  Mutex mutex_;  // keeps records whole on the stream
};

}  // namespace

LogSink::~LogSink() = default;

class LoggerRegistry {
public:
  static LoggerRegistry& instance() {
    // Never destroyed, so that logging from static destructors stays valid.
    static LoggerRegistry* registry = new LoggerRegistry;
    return *registry;
  }

  std::vector<std::string> names() {
    MutexLock lock(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : loggers_) out.push_back(entry.first);
    return out;
  }

  Logger& get(const std::string& name) {
    MutexLock lock(mutex_);
    auto it = loggers_.find(name);
    if (it == loggers_.end())
      it = loggers_.emplace(name, std::unique_ptr<Logger>(new Logger(name, levelFor(name)))).first;
    return *it->second;
  }

  void setLevel(const std::string& name, int level) {
    MutexLock lock(mutex_);
    levels_[name] = level;
    refresh();
  }

  void setDefaultLevel(int level) {
    MutexLock lock(mutex_);
    defaultLevel_ = level;
    refresh();
  }

  std::shared_ptr<LogSink> setSink(std::shared_ptr<LogSink> sink) {
    MutexLock lock(sinkMutex_);
    auto previous = sink_;
    sink_ = sink ? std::move(sink) : defaultSink();
    return previous;
  }

  std::shared_ptr<LogSink> sink() {
    MutexLock lock(sinkMutex_);
    return sink_;
  }

private:
  LoggerRegistry() : sink_(defaultSink()) {}

  static std::shared_ptr<LogSink> defaultSink() {
    static std::shared_ptr<LogSink>* sink = new std::shared_ptr<LogSink>(std::make_shared<StderrSink>());
    return *sink;
  }

  // The most specific configured name that is the logger's name or a
  // dotted prefix of it.
  int levelFor(const std::string& name) const KIVO_REQUIRES(mutex_) {
    std::string key = name;
    for (;;) {
      auto it = levels_.find(key);
      if (it != levels_.end()) return it->second;
      auto dot = key.rfind('.');
      if (dot == std::string::npos) return defaultLevel_;
      key.resize(dot);
    }
  }

  void refresh() KIVO_REQUIRES(mutex_) {
    for (auto& [name, logger] : loggers_) logger->level_.store(levelFor(name), std::memory_order_relaxed);
  }

  Mutex mutex_;
  std::map<std::string, std::unique_ptr<Logger>> loggers_ KIVO_GUARDED_BY(mutex_);
  std::map<std::string, int> levels_ KIVO_GUARDED_BY(mutex_);
  int defaultLevel_ KIVO_GUARDED_BY(mutex_) = Logger::kDefaultLevel;

  Mutex sinkMutex_;
  std::shared_ptr<LogSink> sink_ KIVO_GUARDED_BY(sinkMutex_);
};

Logger& Logger::get(const std::string& name) { return LoggerRegistry::instance().get(name); }

void Logger::setLevel(const std::string& name, int level) { LoggerRegistry::instance().setLevel(name, level); }

void Logger::setDefaultLevel(int level) { LoggerRegistry::instance().setDefaultLevel(level); }

void Logger::configure(const std::string& assignment) {
  const auto eq = assignment.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == assignment.size())
    throw std::invalid_argument("expected NAME=LEVEL, got '" + assignment + "'");
  const std::string name = assignment.substr(0, eq);
  const std::string text = assignment.substr(eq + 1);
  std::size_t used = 0;
  int level = 0;
  try {
    level = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size()) {
    static constexpr std::pair<const char*, int> kNames[] = {
        {"off", 0}, {"error", 200}, {"warning", 300}, {"info", 400}, {"debug", 500}};
    const auto* found = std::find_if(std::begin(kNames), std::end(kNames),
                                     [&](const auto& entry) { return text == entry.first; });
    if (found == std::end(kNames))
      throw std::invalid_argument("log level of '" + name + "' is not a number or off, error, warning, info, debug: '" +
                                  text + "'");
    level = found->second;
  }
  setLevel(name, level);
}

std::vector<std::string> Logger::names() { return LoggerRegistry::instance().names(); }

std::shared_ptr<LogSink> Logger::setSink(std::shared_ptr<LogSink> sink) {
  return LoggerRegistry::instance().setSink(std::move(sink));
}

void Logger::log(int recordLevel, const std::string& message) const {
  if (enabled(recordLevel)) write(recordLevel, message);
}

void Logger::write(int recordLevel, const std::string& message) const {
  auto sink = LoggerRegistry::instance().sink();
  sink->write(LogRecord{name_, recordLevel, message});
}

}  // namespace Pt::System
