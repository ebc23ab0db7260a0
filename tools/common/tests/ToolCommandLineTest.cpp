// Every command-line tool of the kit: --version, and a bad command line
// answered with one line on standard error and the tool's documented
// exit status.
#include "ChildProcess.h"

#include <kivo/tool/Version.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

using kivo::run::testing::ChildProcess;
using namespace std::chrono_literals;

struct Tool {
  std::string name;
  std::string path;
  int usage;  // the documented status for a bad command line
};
const std::vector<Tool> kTools = {KIVO_TOOLS};

TEST(ToolCommandLineTest, EveryToolPrintsItsVersion) {
  ASSERT_GE(kTools.size(), 8u);
  for (const auto& [name, path, usage] : kTools) {
    SCOPED_TRACE(name);
    ChildProcess tool(path, {"--version"});
    EXPECT_EQ(tool.wait(30s), 0);
    EXPECT_EQ(tool.out(), name + ' ' + kivo::tool::kVersion + '\n');
    EXPECT_EQ(tool.err(), "");
  }
}

TEST(ToolCommandLineTest, ABadCommandLineIsOneLineAndTheDocumentedStatus) {
  for (const auto& [name, path, usage] : kTools) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--no-such-option", "x"},
                                                 std::vector<std::string>{}}) {
      SCOPED_TRACE(name + (args.empty() ? " without arguments" : " " + args[0]));
      ChildProcess tool(path, args);
      const int status = tool.wait(30s);
      if (args.empty() && status == 0) continue;  // a tool that needs no argument
      EXPECT_EQ(status, usage) << tool.err();
      EXPECT_EQ(std::count(tool.err().begin(), tool.err().end(), '\n'), 1) << tool.err();
      EXPECT_EQ(tool.err().rfind(name + ": ", 0), 0u) << tool.err();
    }
  }
}

}  // namespace

namespace {

// kivo-ga says why it cannot reach a controller, each with status 2.
TEST(ToolCommandLineTest, KivoGaTellsWhyItCannotReachTheController) {
  std::string kivoGa;
  for (const auto& tool : kTools)
    if (tool.name == "kivo-ga") kivoGa = tool.path;
  ASSERT_FALSE(kivoGa.empty());

  // A port whose backlog is full drops the next connection's SYN: no answer.
  const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  socklen_t length = sizeof address;
  ::getsockname(full, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string silentPort = std::to_string(ntohs(address.sin_port));
  std::vector<int> queued;
  for (int i = 0; i < 2; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address);
    queued.push_back(c);
  }

  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {"refused", {"127.0.0.1:1", "status"}, "kivo-ga: connection refused by 127.0.0.1:1"},
      {"not resolved", {"no-such-host.invalid:5000", "status"}, "kivo-ga: cannot resolve the name no-such-host.invalid"},
      {"no answer", {"127.0.0.1:" + silentPort, "--timeout", "300", "status"},
       "kivo-ga: no answer from 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess ga(kivoGa, c.args);
    EXPECT_EQ(ga.wait(30s), 2);
    EXPECT_EQ(ga.err().rfind(c.error, 0), 0u) << ga.err();
    EXPECT_EQ(std::count(ga.err().begin(), ga.err().end(), '\n'), 1) << ga.err();
  }
  for (const int c : queued) ::close(c);
  ::close(full);
}

}  // namespace
