// kivo-run: the reference host. Loads a compiled application, runs each of
// its programs on a cyclic task, prints its messages and watched
// variables, and keeps its persistent globals in a file across runs.
#include "StopSignals.h"

#include <kivo/host/Controller.h>
#include <kivo/host/Service.h>
#include <kivo/host/ServiceType.h>
#include <kivo/host/Units.h>

#include <Pt/System/Logger.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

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
    kivo::host::checkDuration(text, bareUnit, minimum);
    return {};
  });
}

CLI::Validator sizeCheck() {
  return validator("SIZE", [](const std::string& text) -> std::string {
    return kivo::host::parseSize(text) == 0 ? "the stack cannot be empty" : "";
  });
}

CLI::Validator assignmentCheck() {
  return validator("NAME=LEVEL", [](const std::string& text) -> std::string {
    const auto eq = text.find('=');
    return eq == 0 || eq == std::string::npos || eq + 1 == text.size() ? "expected NAME=LEVEL: " + text : "";
  });
}

}  // namespace

/// The tasks of the application's configuration, from the manifest
/// NAME.app.json the compiler writes beside NAME.kvu: the programs they run,
/// in task order, and each one's period. Nothing when there is no manifest or
/// it declares no task with an interval.
bool applyManifest(kivo::host::ControllerOptions& options) {
  std::filesystem::path manifest(options.image);
  manifest.replace_extension(".app.json");
  std::ifstream in(manifest);
  if (!in) return false;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(manifest.string() + ": " + e.what());
  }
  std::vector<std::string> programs;
  std::map<std::string, std::chrono::nanoseconds> periods;
  try {
    for (const auto& task : j.value("tasks", nlohmann::json::array())) {
      if (!task.contains("intervalMicros")) continue;
      const auto period = std::chrono::microseconds(task.at("intervalMicros").get<std::int64_t>());
      if (period.count() <= 0) throw std::runtime_error("task " + task.value("name", std::string()) + " has no period");
      for (const auto& p : task.at("programs")) {
        const std::string name = p.at("program").get<std::string>();
        if (periods.count(name)) continue;  // one instance of each program runs
        periods[name] = period;
        programs.push_back(name);
      }
    }
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(manifest.string() + ": " + e.what());
  }
  if (programs.empty()) return false;
  options.programs = programs;
  options.programPeriods = periods;
  return true;
}

int main(int argc, char** argv) {
  // Before any thread exists, so that only the watcher takes the signals.
  kivo::run::StopSignals::block();
  // A reader that goes away (kivo-run ... | head) must not end the
  // controller before it saved its persistent globals.
  std::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"Runs a compiled application: each program on a cyclic task, until the cycles are done, "
               "the duration has passed, or SIGINT or SIGTERM arrives."};
  kivo::host::ControllerOptions options;
  std::string period = "10ms", stack = "1MiB", duration;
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
  app.add_option("--log", logLevels, "set a logger's level, NAME=LEVEL (repeatable)")
      ->check(assignmentCheck())
      ->allow_extra_args(false);
  // Each service's options, in the order of the services.
  std::map<std::string, std::vector<std::string>> repeated;
  std::map<std::string, std::string> single;
  for (const auto& type : kivo::host::serviceTypes()) {
    for (const auto& o : type.options) {
      CLI::Option* option = nullptr;
      if (o.repeatable)
        option = app.add_option("--" + o.name, repeated[o.name], o.help)->allow_extra_args(false);
      else
        option = app.add_option("--" + o.name, single[o.name] = o.defaultValue, o.help)->capture_default_str();
      option->type_name(o.valueName);
      if (o.check) option->check(validator("", [check = o.check](const std::string& text) {
        check(text);
        return std::string();
      }));
    }
  }
  CLI11_PARSE(app, argc, argv);

  try {
    for (const auto& level : logLevels) Pt::System::Logger::configure(level);
  } catch (const std::exception& e) {
    std::cerr << "kivo-run: --log: " << e.what() << std::endl;
    return 1;
  }
  options.period = kivo::host::parseDuration(period, 1ms);
  // The configuration's tasks, unless the command line names programs or a period.
  if (options.programs.empty() && app.count("--period") == 0) {
    try {
      applyManifest(options);
    } catch (const std::exception& e) {
      std::cerr << "kivo-run: " << e.what() << std::endl;
      return 1;
    }
  }
  options.stackSize = kivo::host::parseSize(stack);
  if (!duration.empty()) options.duration = kivo::host::parseDuration(duration, 1s);
  if (cycles > 0) options.cycles = cycles;

  try {
    kivo::host::ServiceSettings settings;
    for (const auto& [name, values] : repeated)
      for (const auto& value : values) settings.add(name, value);
    for (const auto& [name, value] : single)
      if (!value.empty()) settings.add(name, value);
    kivo::host::Controller host(std::move(options), std::cout, std::cerr);
    host.load();
    for (const auto& type : kivo::host::serviceTypes())
      if (auto service = type.create(settings)) host.addService(std::move(service));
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
