#include <kivo/stc/NativeBuild.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kivo::stc {

NativeBuildResult NativeBuild::build(const Toolchain& tc, const std::string& source, const std::string& output) {
  std::vector<std::string> args{tc.cxx, "-std=c++20", "-shared", "-fPIC", "-fvisibility=hidden",
                                tc.optimize ? "-O2" : "-O0", "-g"};
  for (const std::string& dir : tc.includeDirs) args.push_back("-I" + dir);
  args.push_back("-o");
  args.push_back(output);
  args.push_back(source);
  if (!tc.libraryDir.empty()) {
    args.push_back("-L" + tc.libraryDir);
    args.push_back("-Wl,-rpath," + tc.libraryDir);
  }
  args.push_back("-lkivo-vm-cc");

  // The compiler's output goes to a file beside the output, read back below.
  const std::string log = output + ".log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  NativeBuildResult result;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    result.output = "cannot run " + tc.cxx + ": " + std::strerror(spawned);
    std::remove(log.c_str());
    return result;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream in(log);
  std::ostringstream text;
  text << in.rdbuf();
  result.output = text.str();
  std::remove(log.c_str());
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!result.ok && result.output.empty()) result.output = tc.cxx + " failed";
  return result;
}

}  // namespace kivo::stc
