// Every command-line tool of the kit: --version, and a bad command line
// answered with one line on standard error and the tool's documented
// exit status.
#include "ChildProcess.h"

#include <kivo/tool/Version.h>

#include <gtest/gtest.h>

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
