// kivo-run as a systemd service: readiness, watchdog and stop reported on a
// stand-in notification socket, and log lines with journald's levels.
#include "ChildProcess.h"
#include "ServiceManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using kivo::run::testing::ChildProcess;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

/// A datagram socket standing in for the service manager's.
class NotifySocket {
public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind";
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  /// The next datagram, or "" when none came in time.
  std::string next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buffer[512];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }
  /// Datagrams until one holds text; false when it did not come in time.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const std::string message = next(left);
      if (message.find(text) != std::string::npos) return true;
    }
    return false;
  }
  const std::string& path() const { return path_; }

private:
  std::string path_;
  int fd_ = -1;
};

TEST(ServiceManagerTest, ReportsReadinessFeedsTheWatchdogAndReportsTheStop) {
  NotifySocket socket((std::filesystem::temp_directory_path() / ("kivo-notify-" + std::to_string(::getpid()))).string());
  ::setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "100000", 1);
  ChildProcess run(KIVO_RUN, {KIVO_DEMO_IMAGE, "--period", "1ms"});
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ASSERT_TRUE(socket.waitFor("READY=1", 60s)) << run.err();
  ASSERT_TRUE(run.waitForOutput("Demo started", 60s));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(socket.waitFor("WATCHDOG=1", 5s)) << i;
  run.signal(SIGTERM);
  EXPECT_TRUE(socket.waitFor("STOPPING=1", 30s));
  EXPECT_EQ(run.wait(60s), 0) << run.err();
}

TEST(ServiceManagerTest, WithoutANotifySocketNothingIsSent) {
  ::unsetenv("NOTIFY_SOCKET");
  ChildProcess run(KIVO_RUN, {KIVO_DEMO_IMAGE, "--period", "1ms", "--cycles", "5", "--quiet"});
  EXPECT_EQ(run.wait(60s), 0) << run.err();
  EXPECT_EQ(run.err(), "");
}

TEST(ServiceManagerTest, JournalLinesCarryTheirLevel) {
  std::ostringstream target;
  kivo::run::LevelPrefixBuffer buffer(*target.rdbuf(), 3);
  std::ostream err(&buffer);
  err << "kivo-run: runtime error in program Main: R1030" << std::endl;
  err << "kivo-run: warning: a.persist holds 2 bytes" << '\n' << "kivo-run: " << "in two parts" << std::endl;
  EXPECT_EQ(target.str(),
            "<3>kivo-run: runtime error in program Main: R1030\n<4>kivo-run: warning: a.persist holds 2 bytes\n"
            "<3>kivo-run: in two parts\n");

  const auto path = std::filesystem::temp_directory_path() / ("kivo-journal-" + std::to_string(::getpid()));
  std::ofstream(path) << "";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  ::setenv("JOURNAL_STREAM", (std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)).c_str(), 1);
  EXPECT_TRUE(kivo::run::connectedToJournal(fd));
  EXPECT_FALSE(kivo::run::connectedToJournal(STDIN_FILENO));
  ::setenv("JOURNAL_STREAM", "garbage", 1);
  EXPECT_FALSE(kivo::run::connectedToJournal(fd));
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(kivo::run::connectedToJournal(fd));
  ::close(fd);
  std::filesystem::remove(path);
}

}  // namespace
