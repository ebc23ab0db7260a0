// kivo-dbg: the engineering-tool side of the online debugger, for people
// and scripts. Commands come from repeated -c options (in order, with
// --wait-stop steps between them) or, without -c, from standard input.
//
// Leaving (end of the commands or of the input, quit, an error, SIGINT or
// SIGTERM) removes the breakpoints and tracepoints this session set and
// lets a program run on that stands at a stop, unless --keep is given.
//
// Exit code: 0 when the connection and every command worked; 1 for a bad
// command line, a command that is not one, or one that failed (the program
// did not stop in time, bt while it runs); 2 when the connection failed,
// ended or stopped answering; 128 + the signal's number after SIGINT or
// SIGTERM. Every -c command runs even after one failed, so a script's
// clean-up steps are not skipped.
#include "ToolCommand.h"
#include "ToolSession.h"

#include <Pt/Net/Endpoint.h>

#include <kivo/tool/Cli.h>

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <memory>

#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace kivo::dbg;

constexpr int kCommandFailed = 1;
constexpr int kConnectionFailed = 2;
constexpr const char* kPrompt = "(kivo-dbg) ";

// The signal handler's way to wake every wait of the tool.
int g_wake[2] = {-1, -1};
volatile std::sig_atomic_t g_signal = 0;

extern "C" void onLeaveSignal(int signal) {
  g_signal = signal;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_wake[1], &byte, 1);
}

void watchSignals() {
  if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  Connection::watchInterrupt(g_wake[0]);
  struct sigaction action {};
  action.sa_handler = onLeaveSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;  // a second signal ends the tool at once
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

/// Leaves the program as it was found, unless keep; says what was done.
void leave(ToolSession& session, bool keep, bool interrupted) {
  if (keep) return;
  const std::string done = session.leave(!interrupted);
  if (!done.empty()) std::cerr << "kivo-dbg: on leaving, " << done << '\n';
}


/// Runs one line; false when it failed or asked to quit (quit set).
bool runLine(ToolSession& session, const std::string& line, bool& quit) {
  ToolCommand command;
  try {
    command = parseToolCommand(line);
  } catch (const std::invalid_argument& e) {
    std::cerr << "kivo-dbg: " << e.what() << '\n';
    return false;
  }
  if (command.kind == ToolCommand::Quit) {
    quit = true;
    return true;
  }
  if (!session.run(command)) {
    std::cerr << "kivo-dbg: " << session.error() << '\n';
    return false;
  }
  return true;
}

/// Reads commands from standard input and prints events while it waits
/// for them. A person at a terminal may go on after a failed command; a
/// script stops there.
int runInput(ToolSession& session, Connection& connection) {
  const bool person = ::isatty(STDIN_FILENO) != 0;
  int status = 0;
  std::string pending;
  bool quit = false;
  for (;;) {
    if (person) {
      std::cout << kPrompt << std::flush;
      session.setPrompt(kPrompt);
    }
    bool lineReady = false;
    std::string line;
    while (!lineReady) {
      const std::size_t eol = pending.find('\n');
      if (eol != std::string::npos) {
        line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        lineReady = true;
        break;
      }
      pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {connection.fd(), POLLIN, 0}, {Connection::interruptFd(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents != 0) throw Interrupted();
      if (fds[1].revents != 0) session.poll();
      if (fds[0].revents != 0) {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
          if (pending.empty()) return status;
          line.swap(pending);
          lineReady = true;
        } else {
          pending.append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    session.setPrompt("");
    if (!runLine(session, line, quit)) {
      status = kCommandFailed;
      if (!person) return status;
    }
    if (quit) return status;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kivo-dbg: debug a running Kivo application over its debugger port"};
  std::string target;
  std::vector<std::string> commands;
  std::vector<double> waits;
  int timeoutMs = 10000;
  bool keep = false;
  std::string unitFile;
  std::string gaTarget;
  app.add_option("target", target, "HOST:PORT of the debugger server ([::1]:PORT for IPv6)")->required();
  app.add_option("-c,--command", commands, "run this command (repeatable, in order); see -c help");
  app.add_option("--wait-stop", waits, "wait at most SECONDS for the program to stop before going on (repeatable)")
      ->check(kivo::tool::nonNegativeNumber());
  app.add_option("--timeout", timeoutMs, "milliseconds to wait for each reply of the server")
      ->check(kivo::tool::positiveNumber());
  app.add_option("--unit", unitFile,
                 "the application's unit image (IMAGE.kvu): breakpoints and tracepoints on a POU it does not "
                 "have, or with a condition on a path it does not declare, are refused");
  app.add_option("--ga", gaTarget,
                 "HOST:PORT of the controller's remote access (kivo-run --serve): set writes through it, and "
                 "print reads through it while the program runs");
  app.add_flag("--keep", keep,
               "on leaving, keep the breakpoints and tracepoints set and a stopped program stopped");
  kivo::tool::addVersion(app, "kivo-dbg");
  if (const int code = kivo::tool::parse(app, "kivo-dbg", argc, argv, kCommandFailed); code >= 0) return code;

  // -c and --wait-stop steps in the order they were given, each -c parsed
  // before anything reaches the server.
  std::vector<ToolCommand> steps;
  std::size_t nextCommand = 0, nextWait = 0;
  try {
    for (const CLI::Option* option : app.parse_order()) {
      if (option->get_name() == "--command" && nextCommand < commands.size()) {
        steps.push_back(parseToolCommand(commands[nextCommand++]));
      } else if (option->get_name() == "--wait-stop" && nextWait < waits.size()) {
        ToolCommand wait;
        wait.kind = ToolCommand::WaitStop;
        wait.seconds = waits[nextWait++];
        steps.push_back(wait);
      }
    }
  } catch (const std::invalid_argument& e) {
    std::cerr << "kivo-dbg: " << e.what() << '\n';
    return kCommandFailed;
  }

  std::unique_ptr<UnitCheck> unit;
  std::unique_ptr<VariableView> variables;
  if (!unitFile.empty()) {
    try {
      unit = std::make_unique<UnitCheck>(unitFile);
      variables = std::make_unique<VariableView>(unit->unit());
    } catch (const std::exception& e) {
      std::cerr << "kivo-dbg: " << e.what() << '\n';
      return kCommandFailed;
    }
  }

  watchSignals();
  std::unique_ptr<Connection> connection;
  std::unique_ptr<ToolSession> session;
  try {
    const Pt::Net::Endpoint at = Pt::Net::Endpoint::parse(target);
    connection = std::make_unique<Connection>(at.host(), at.port(), timeoutMs);
    session = std::make_unique<ToolSession>(*connection, std::cout, timeoutMs, unit.get());
    session->setVariables(variables.get());
    std::unique_ptr<RemoteAccess> remote;
    if (!gaTarget.empty()) {
      const Pt::Net::Endpoint ga = Pt::Net::Endpoint::parse(gaTarget);
      try {
        remote = std::make_unique<RemoteAccess>(ga.host(), ga.port());
      } catch (const std::runtime_error& e) {
        std::cerr << "kivo-dbg: " << e.what() << '\n';
        return kConnectionFailed;
      }
      session->setRemoteAccess(remote.get());
    }
    int status = 0;
    bool quit = false;
    for (const ToolCommand& step : steps) {
      if (step.kind == ToolCommand::Quit) {
        quit = true;
        break;
      }
      if (!session->run(step)) {
        std::cerr << "kivo-dbg: " << session->error() << '\n';
        status = kCommandFailed;
      }
    }
    if (commands.empty() && !quit) {
      const int input = runInput(*session, *connection);
      if (input != 0) status = input;
    } else {
      session->poll();
    }
    leave(*session, keep, false);
    return status;
  } catch (const std::invalid_argument& e) {
    std::cerr << "kivo-dbg: " << e.what() << '\n';
    return kCommandFailed;
  } catch (const Interrupted&) {
    try {
      if (session) leave(*session, keep, true);
    } catch (const std::exception& e) {
      std::cerr << "kivo-dbg: " << e.what() << '\n';
    }
    return 128 + static_cast<int>(g_signal);
  } catch (const ConnectionLost& e) {
    std::cerr << "kivo-dbg: " << e.what() << '\n';
    return kConnectionFailed;
  }
}
