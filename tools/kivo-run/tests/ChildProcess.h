#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kivo::run::testing {

/// A program run as a child process with its standard output and error
/// captured. The child is killed and reaped if the object goes before it
/// ended.
class ChildProcess {
public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Reads output until the standard output holds text or the time is up;
  /// true when it appeared.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  /// The same for the standard error.
  bool waitForError(const std::string& text, std::chrono::milliseconds timeout);
  void signal(int signal);
  /// Stops reading the standard output, as a reader that goes away does.
  void closeOut();
  /// Reads all output and waits for the exit; -1 after the timeout (the
  /// child is then killed), 128 + n for a child ended by signal n.
  int wait(std::chrono::milliseconds timeout);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

private:
  /// Reads whatever is available within the time; false once both pipes
  /// are closed.
  bool pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
};

/// Lines of text that start with prefix, in order.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix);

}  // namespace kivo::run::testing
