// kivo-run: the reference host. Loads a compiled application, runs each of
// its programs on a cyclic task, prints its messages and watched
// variables, and keeps its persistent globals in a file across runs.
#include "GaService.h"
#include "Host.h"
#include "StopSignals.h"
#include "Units.h"
#include "Watch.h"

#include <kivo/ga/server/GaServer.h>

#include <Pt/System/Logger.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

/// The longest timer the event loop takes.
constexpr std::chrono::nanoseconds kLongest = std::chrono::milliseconds(INT32_MAX);

/// A CLI11 validator from a check that answers an error text (empty when
/// the value is good) or throws std::invalid_argument.
template <class Check>
CLI::Validator validator(const char* name, Check check) {
  return CLI::Validator(
      [check](std::string& text) -> std::string {
        try {
          return check(text);
        } catch (const std::invalid_argument& e) {
          return e.what();
        }
      },
      name);
}

CLI::Validator durationCheck(std::chrono::nanoseconds bareUnit, std::chrono::nanoseconds minimum) {
  return validator("DURATION", [bareUnit, minimum](const std::string& text) -> std::string {
    const auto value = kivo::run::parseDuration(text, bareUnit);
    if (value < minimum) return "too short: '" + text + "'";
    if (value > kLongest) return "too long: '" + text + "'";
    return {};
  });
}

CLI::Validator sizeCheck() {
  return validator("SIZE", [](const std::string& text) -> std::string {
    return kivo::run::parseSize(text) == 0 ? "the stack cannot be empty" : "";
  });
}

CLI::Validator assignmentCheck() {
  return validator("NAME=LEVEL", [](const std::string& text) -> std::string {
    const auto eq = text.find('=');
    return eq == 0 || eq == std::string::npos || eq + 1 == text.size() ? "expected NAME=LEVEL: " + text : "";
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that only the watcher takes the signals.
  kivo::run::StopSignals::block();
  // A reader that goes away (kivo-run ... | head) must not end the
  // controller before it saved its persistent globals.
  std::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"Runs a compiled application: each program on a cyclic task, until the cycles are done, "
               "the duration has passed, or SIGINT or SIGTERM arrives."};
  kivo::run::HostOptions options;
  std::string period = "10ms", stack = "1MiB", duration, watchInterval = "500ms";
  std::uint64_t cycles = 0;
  std::vector<std::string> logLevels;
  app.add_option("image", options.image, "the unit image (the native image lies beside it)")->required();
  app.add_option("--program", options.programs, "a program to run (repeatable; default: every program)")
      ->allow_extra_args(false);
  app.add_option("--period", period, "cycle period (ns, us, ms, s; a bare number is ms)")
      ->capture_default_str()
      ->check(durationCheck(1ms, 1us));
  app.add_option("--stack", stack, "stack memory of each program (B, KiB, MiB, GiB, kB, MB, GB)")
      ->capture_default_str()
      ->check(sizeCheck());
  auto* cyclesOption =
      app.add_option("--cycles", cycles, "stop after each program has run N cycles")->check(CLI::PositiveNumber);
  app.add_option("--duration", duration, "stop after this time (a bare number is seconds)")
      ->check(durationCheck(1s, 1ms))
      ->excludes(cyclesOption);
  app.add_option("--persist", options.persistFile,
                 "restore persistent globals from FILE if it exists, save them there at exit");
  app.add_option("--watch", options.watches, "print PATH = VALUE at every interval and at exit (repeatable)")
      ->allow_extra_args(false);
  app.add_option("--watch-interval", watchInterval, "interval of the watch printout (a bare number is ms)")
      ->capture_default_str()
      ->check(durationCheck(1ms, 1ms));
  app.add_option("--log", logLevels, "set a logger's level, NAME=LEVEL (repeatable)")
      ->check(assignmentCheck())
      ->allow_extra_args(false);
  std::string serve;
  app.add_option("--serve", serve,
                 "serve remote access on HOST:PORT (default host 127.0.0.1; the protocol has no authentication)")
      ->check(validator("", [](const std::string& text) {
        kivo::ga::server::GaServer::parseEndpoint(text);
        return std::string();
      }))
      ->type_name("HOST:PORT");
  CLI11_PARSE(app, argc, argv);

  try {
    for (const auto& level : logLevels) Pt::System::Logger::configure(level);
  } catch (const std::exception& e) {
    std::cerr << "kivo-run: --log: " << e.what() << std::endl;
    return 1;
  }
  options.period = kivo::run::parseDuration(period, 1ms);
  options.stackSize = kivo::run::parseSize(stack);
  options.watchInterval = kivo::run::parseDuration(watchInterval, 1ms);
  if (!duration.empty()) options.duration = kivo::run::parseDuration(duration, 1s);
  if (cycles > 0) options.cycles = cycles;

  try {
    kivo::run::Host host(std::move(options), std::cout, std::cerr);
    host.load();
    host.addService(std::make_unique<kivo::run::WatchService>());
    if (!serve.empty())
      host.addService(std::make_unique<kivo::run::GaService>(kivo::ga::server::GaServer::parseEndpoint(serve)));
    std::atomic<int> signals{0};
    kivo::run::StopSignals stopSignals([&](int signal) {
      if (signals.fetch_add(1) == 0) {
        host.requestStop();
        return;
      }
      // A second signal while the shutdown hangs: leave at once. The
      // persist file keeps its previous contents.
      static constexpr char kText[] = "kivo-run: forced exit\n";
      [[maybe_unused]] const auto n = ::write(STDERR_FILENO, kText, sizeof kText - 1);
      std::_Exit(128 + signal);
    });
    host.start();
    return host.run();
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "kivo-run: " << e.what() << std::endl;
    return 1;
  }
}
