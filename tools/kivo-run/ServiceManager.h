#pragma once

#include <memory>
#include <streambuf>
#include <string>

namespace Pt::System {
class Timer;
}
namespace kivo::host {
class Controller;
}

namespace kivo::run {

/// kivo-run under a service manager (systemd Type=notify): reports
/// readiness once the programs run, feeds the service watchdog from the
/// host's loop at half its interval, and reports the stop. Without a
/// notification socket (NOTIFY_SOCKET) every operation does nothing.
/// Main thread, except stopping(), which any thread may call.
class ServiceManager {
public:
  /// After the controller started: readiness goes out from its loop.
  explicit ServiceManager(host::Controller& host);
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  /// A stop was asked for; safe in any thread.
  static void stopping();

private:
  std::unique_ptr<Pt::System::Timer> watchdog_;
};

/// Opens each line written through it with a syslog level prefix ("<3>"
/// for errors, "<4>" for lines with "warning:", or the given level), the
/// form journald keeps with its level. Wraps the stream buffer it is given.
class LevelPrefixBuffer : public std::streambuf {
public:
  LevelPrefixBuffer(std::streambuf& target, int level) : target_(target), level_(level) {}

protected:
  int_type overflow(int_type ch) override;
  int sync() override;

private:
  std::streambuf& target_;
  int level_;
  std::string line_;
};

/// True when the stream's descriptor is the one journald handed the
/// service (JOURNAL_STREAM names its device and inode).
bool connectedToJournal(int fd);

}  // namespace kivo::run
