// kivo-dbg: the engineering-tool side of the online debugger, for people
// and scripts. Commands come from repeated -c options (in order, with
// --wait-stop steps between them) or, without -c, from standard input.
//
// Exit code: 0 when the connection and every command worked, 1 when a
// command failed (it is not a command, or the program did not stop in
// time), 2 when the connection failed, ended or stopped answering.
#include "ToolCommand.h"
#include "ToolSession.h"

#include <Pt/Net/Endpoint.h>

#include <CLI/CLI.hpp>

#include <poll.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace kivo::dbg;

constexpr int kCommandFailed = 1;
constexpr int kConnectionFailed = 2;

struct Step {
  std::string command;     // a command line, or empty for a wait
  double waitSeconds = 0;  // for a wait
};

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
    if (person) std::cout << "(kivo-dbg) " << std::flush;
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
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {connection.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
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
  app.add_option("target", target, "HOST:PORT of the debugger server ([::1]:PORT for IPv6)")->required();
  app.add_option("-c,--command", commands, "run this command (repeatable, in order); see -c help");
  app.add_option("--wait-stop", waits, "wait at most SECONDS for the program to stop before going on (repeatable)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--timeout", timeoutMs, "milliseconds to wait for each reply of the server")
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  // -c and --wait-stop steps in the order they were given.
  std::vector<Step> steps;
  std::size_t nextCommand = 0, nextWait = 0;
  for (const CLI::Option* option : app.parse_order()) {
    if (option->get_name() == "--command" && nextCommand < commands.size())
      steps.push_back({commands[nextCommand++], 0});
    else if (option->get_name() == "--wait-stop" && nextWait < waits.size())
      steps.push_back({"", waits[nextWait++]});
  }

  try {
    const Pt::Net::Endpoint at = Pt::Net::Endpoint::parse(target);
    Connection connection(at.host(), at.port(), timeoutMs);
    ToolSession session(connection, std::cout, timeoutMs);
    if (commands.empty()) {
      for (const Step& step : steps) {
        if (!session.waitStop(step.waitSeconds)) {
          std::cerr << "kivo-dbg: " << session.error() << '\n';
          return kCommandFailed;
        }
      }
      return runInput(session, connection);
    }
    for (const Step& step : steps) {
      bool quit = false;
      if (step.command.empty()) {
        if (!session.waitStop(step.waitSeconds)) {
          std::cerr << "kivo-dbg: " << session.error() << '\n';
          return kCommandFailed;
        }
      } else if (!runLine(session, step.command, quit)) {
        return kCommandFailed;
      }
      if (quit) break;
    }
    session.poll();
    return 0;
  } catch (const std::invalid_argument& e) {
    std::cerr << "kivo-dbg: " << e.what() << '\n';
    return kCommandFailed;
  } catch (const ConnectionLost& e) {
    std::cerr << "kivo-dbg: " << e.what() << '\n';
    return kConnectionFailed;
  }
}
