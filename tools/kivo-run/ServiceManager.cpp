#include "ServiceManager.h"

#include <kivo/host/Controller.h>

#include <Pt/System/MainLoop.h>
#include <Pt/System/Timer.h>

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>

namespace kivo::run {

ServiceManager::ServiceManager(host::Controller& host) {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  // Delivered once the loop runs, which is after the tasks started.
  host.loop().post([count = host.programs().size()] {
    const std::string status = "READY=1\nSTATUS=running " + std::to_string(count) + " program(s)";
    sd_notify(0, status.c_str());
  });
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  watchdog_ = std::make_unique<Pt::System::Timer>();
  watchdog_->setActive(host.loop());
  watchdog_->timeout.connect([] { sd_notify(0, "WATCHDOG=1"); });
  watchdog_->start(static_cast<int>(std::clamp<std::uint64_t>(usec / 2000, 1, INT32_MAX)));
}

ServiceManager::~ServiceManager() = default;

void ServiceManager::stopping() { sd_notify(0, "STOPPING=1"); }

LevelPrefixBuffer::int_type LevelPrefixBuffer::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  line_ += traits_type::to_char_type(ch);
  if (ch == '\n') sync();
  return ch;
}

int LevelPrefixBuffer::sync() {
  if (!line_.empty()) {
    const int level = line_.find("warning:") != std::string::npos ? 4 : level_;
    const std::string prefix = "<" + std::to_string(level) + ">";
    target_.sputn(prefix.data(), static_cast<std::streamsize>(prefix.size()));
    target_.sputn(line_.data(), static_cast<std::streamsize>(line_.size()));
    line_.clear();
  }
  return target_.pubsync();
}

bool connectedToJournal(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

}  // namespace kivo::run
