#pragma once

// Running zun-host and other tools from a test, as a user runs them.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zun::kivo::test {

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Runs a shell command; its exit code, or -1 when it did not exit.
inline int runCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// A fresh folder per test for configurations, CSV files and printouts.
class ZunHostRun : public testing::Test {
protected:
  ZunHostRun()
      : dir(std::filesystem::temp_directory_path() /
            ("zun-kivo-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~ZunHostRun() override { std::filesystem::remove_all(dir); }

  /// Runs zun-host on config for that many events; its exit code. What it
  /// printed is in output(), each output signal's samples in csv().
  int zunHost(const std::string& config, unsigned events) {
    std::ofstream(dir / "config.json") << config;
    return runCommand(std::string(ZUN_HOST_TOOL) + " " + (dir / "config.json").string() + " --events " +
                      std::to_string(events) + " --out " + (dir / "out").string() + " > " +
                      (dir / "output.txt").string() + " 2>&1");
  }
  std::string output() const { return readFile(dir / "output.txt"); }
  std::string csv(const std::string& signal) const { return readFile(dir / "out" / (signal + ".csv")); }

  std::filesystem::path dir;
};

}  // namespace zun::kivo::test
