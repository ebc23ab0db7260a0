// kivo-run: the reference host. Loads a compiled application, runs each of
// its programs on a cyclic task, prints its messages and watched
// variables, and keeps its persistent globals in a file across runs.
#include "ConfigFile.h"
#include "ServiceManager.h"
#include "StopSignals.h"

#include <kivo/host/Controller.h>
#include <kivo/host/HostedProgram.h>
#include <kivo/host/Service.h>
#include <kivo/host/ServiceType.h>
#include <kivo/host/Units.h>
#include <kivo/vm/Unit.h>

#include <Pt/System/FileVersion.h>
#include <Pt/System/Logger.h>

#include <kivo/tool/Cli.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <filesystem>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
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

CLI::Validator sizeCheck(const std::string& zeroError) {
  return validator("SIZE", [zeroError](const std::string& text) -> std::string {
    return kivo::host::parseSize(text) == 0 ? zeroError : "";
  });
}

CLI::Validator assignmentCheck() {
  return validator("NAME=LEVEL", [](const std::string& text) -> std::string {
    const auto eq = text.find('=');
    if (text == "list") return "";
    return eq == 0 || eq == std::string::npos || eq + 1 == text.size() ? "expected NAME=LEVEL or list: " + text : "";
  });
}

std::string periodText(std::chrono::nanoseconds period) {
  using namespace std::chrono;
  const auto ns = period.count();
  if (ns % 1'000'000'000 == 0) return std::to_string(ns / 1'000'000'000) + " s";
  if (ns % 1'000'000 == 0) return std::to_string(ns / 1'000'000) + " ms";
  if (ns % 1'000 == 0) return std::to_string(ns / 1'000) + " us";
  return std::to_string(ns) + " ns";
}

/// What is about to run, on standard error: the application, its programs
/// with their tasks, the native image and the persist file. The services
/// name the endpoints they serve as they start.
void banner(kivo::host::Controller& host) {
  std::ostringstream text;
  text << "kivo-run: application " << host.unit().name() << " from " << host.imagePath() << '\n';
  const std::string& native = host.unit().nativeLib();
  if (native.empty()) {
    text << "kivo-run: no native image\n";
  } else {
    text << "kivo-run: native image "
         << (std::filesystem::path(host.imagePath()).parent_path() / native).lexically_normal().string() << '\n';
  }
  for (const auto& program : host.programs())
    text << "kivo-run: program " << program->name() << " on a task every " << periodText(host.options().period)
         << '\n';
  if (!host.options().persistFile.empty())
    text << "kivo-run: persistent globals in " << host.options().persistFile << '\n';
  std::cerr << text.str() << std::flush;
}

/// What ran, on standard error: cycles and overruns per program, and
/// whether the persist file was saved during this run.
void summary(kivo::host::Controller& host, const Pt::System::FileVersion& before) {
  std::ostringstream text;
  for (const auto& program : host.programs()) {
    const auto stats = program->statistics().snapshot();
    text << "kivo-run: program " << program->name() << " ran " << program->cycles() << " cycles, " << stats.overruns
         << " overruns\n";
  }
  const std::string& file = host.options().persistFile;
  if (!file.empty()) {
    const auto after = Pt::System::FileVersion::of(file);
    text << "kivo-run: persistent globals " << (after.exists && !(after == before) ? "saved to " : "NOT saved to ")
         << file << '\n';
  }
  std::cerr << text.str() << std::flush;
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
  kivo::tool::addVersion(app, "kivo-run");
  kivo::host::ControllerOptions options;
  std::string period = "10ms", stack = "1MiB", memoryLimit = "256MiB", duration, persistInterval = "1s", watchdog,
              watchdogAction = "log";
  std::uint64_t cycles = 0;
  std::vector<std::string> logLevels;
  app.add_option("image", options.image, "the unit image (the native image lies beside it)")->required();
  app.set_config("--config", "", "read the options from FILE (JSON or TOML; the same names as the long options); "
                 "the command line overrides them");
  app.config_formatter(std::make_shared<kivo::run::ConfigFile>());
  app.allow_config_extras(false);
  bool quiet = false;
  app.add_flag("--quiet", quiet, "no start-up banner and no exit summary on standard error");
  bool checkOnly = false;
  app.add_flag("--check", checkOnly,
               "load the image, bind every program, read the persist file, check the services' settings and exit");
  bool onlineChange = false, changeOnRequest = false;
  std::string watchApp, changePolicy = "lenient", checkChange;
  auto* onlineOption = app.add_flag("--online-change", onlineChange,
                                    "take a changed application while running, from --watch-app (default: the "
                                    "image's own folder)");
  app.add_option("--watch-app", watchApp,
                 "with --online-change: a new NAME.kvu renamed into DIR, after its native image and manifest, "
                 "replaces the running application between two cycles")
      ->check(CLI::ExistingDirectory)
      ->needs(onlineOption);
  app.add_flag("--online-change-on-request", changeOnRequest,
               "with --online-change: take the application in the watched folder only when asked to (POST "
               "/api/online-change of --http), not as soon as a new NAME.kvu appears there")
      ->needs(onlineOption);
  app.add_option("--online-change-policy", changePolicy,
                 "lenient: variables may be reset and dropped; strict: a change that would is refused")
      ->capture_default_str()
      ->check(CLI::IsMember({"strict", "lenient"}));
  app.add_option("--check-change", checkChange,
                 "print what a change to the unit image NEW would keep, convert, add, reset and drop, and exit "
                 "(status 4 when --online-change-policy strict would refuse it)")
      ->type_name("NEW");
  app.add_option("--program", options.programs, "a program to run (repeatable; default: every program)")
      ->allow_extra_args(false);
  app.add_option("--period", period, "cycle period (ns, us, ms, s; a bare number is ms)")
      ->capture_default_str()
      ->check(durationCheck(1ms, 1us));
  app.add_option("--stack", stack, "stack memory of each program (B, KiB, MiB, GiB, kB, MB, GB)")
      ->capture_default_str()
      ->check(sizeCheck("the stack cannot be empty"));
  app.add_option("--memory-limit", memoryLimit,
                 "memory the application may take in all: variables, frames, static blocks, global and "
                 "persistent memory and stacks (sizes as for --stack)")
      ->capture_default_str()
      ->check(sizeCheck("the memory limit cannot be 0"));
  auto* cyclesOption =
      app.add_option("--cycles", cycles, "stop after each program has run N cycles")->check(kivo::tool::positiveNumber());
  app.add_option("--duration", duration, "stop after this time (a bare number is seconds)")
      ->check(durationCheck(1s, 1ms))
      ->excludes(cyclesOption);
  auto* persistOption = app.add_option(
      "--persist", options.persistFile,
      "restore persistent globals from FILE if it exists, save them there at every interval and at exit");
  app.add_option("--persist-interval", persistInterval,
                 "how often the persistent globals are saved while running (a bare number is ms)")
      ->capture_default_str()
      ->check(durationCheck(1ms, 1ms))
      ->needs(persistOption);
  auto* faultDirOption = app.add_option("--fault-dir", options.faultDir,
                                        "write a report into DIR when a program fails (runtime error, watchdog)");
  app.add_option("--fault-keep", options.faultKeep, "keep the newest N fault reports in --fault-dir")
      ->capture_default_str()
      ->check(kivo::tool::positiveNumber())
      ->needs(faultDirOption);
  app.add_option("--watchdog", watchdog,
                 "the longest a cycle may run (a bare number is ms), for every program over the manifest's "
                 "task watchdogs; see --watchdog-action")
      ->check(durationCheck(1ms, 1us));
  app.add_option("--watchdog-action", watchdogAction,
                 "when a cycle runs longer: log, stop (that program) or stop-all (exit status 3)")
      ->capture_default_str()
      ->check(CLI::IsMember({"log", "stop", "stop-all"}));
  app.add_option("--log", logLevels, "set a logger's level, NAME=LEVEL (repeatable; LEVEL: error, warning, info, debug, off or a number); "
                 "list: print the loggers and exit")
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
  // --log list needs no image: the loggers of the host and the runtime
  // libraries exist once they are loaded.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--log=list" || (arg == "--log" && i + 1 < argc && std::string(argv[i + 1]) == "list")) {
      for (const std::string& name : Pt::System::Logger::names()) std::cout << name << '\n';
      return 0;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ConfigError& e) {
    // CLI11 names a key of the file that is no option after its INI reader.
    static constexpr std::string_view kExtra = "INI was not able to parse ";
    const std::string what = e.what();
    if (what.rfind(kExtra, 0) != 0) {
      std::cerr << "kivo-run: --config: " << what << std::endl;
      return 1;
    }
    std::cerr << "kivo-run: --config: '" << what.substr(kExtra.size()) << "' is not an option" << std::endl;
    return 1;
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "kivo-run: " << e.what() << " (see --help)" << std::endl;
    return 1;
  }

  // Under journald each line carries its level: errors, warnings, and the
  // messages and printouts as information.
  // The buffers stay to the very end: the streams are flushed after every
  // static object is gone.
  if (kivo::run::connectedToJournal(STDERR_FILENO)) std::cerr.rdbuf(new kivo::run::LevelPrefixBuffer(*std::cerr.rdbuf(), 3));
  if (kivo::run::connectedToJournal(STDOUT_FILENO)) std::cout.rdbuf(new kivo::run::LevelPrefixBuffer(*std::cout.rdbuf(), 6));

  try {
    for (const auto& level : logLevels) Pt::System::Logger::configure(level);
  } catch (const std::exception& e) {
    std::cerr << "kivo-run: --log: " << e.what() << std::endl;
    return 1;
  }
  options.period = kivo::host::parseDuration(period, 1ms);
  // The configuration's tasks, unless the command line names programs or a period.
  const bool fromManifest = options.programs.empty() && app.count("--period") == 0;
  if (fromManifest) {
    try {
      applyManifest(options);
    } catch (const std::exception& e) {
      std::cerr << "kivo-run: " << e.what() << std::endl;
      return 1;
    }
  }
  options.stackSize = kivo::host::parseSize(stack);
  options.persistInterval = kivo::host::parseDuration(persistInterval, 1ms);
  options.memoryLimit = kivo::host::parseSize(memoryLimit);
  if (!duration.empty()) options.duration = kivo::host::parseDuration(duration, 1s);
  if (cycles > 0) options.cycles = cycles;
  if (!watchdog.empty()) options.watchdog = kivo::host::parseDuration(watchdog, 1ms);
  options.watchdogAction = watchdogAction == "stop"       ? kivo::host::WatchdogAction::StopProgram
                           : watchdogAction == "stop-all" ? kivo::host::WatchdogAction::StopAll
                                                          : kivo::host::WatchdogAction::Log;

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
    const auto common = host.options().period;
    // A change to the image: with the new manifest's tasks, as at the start.
    const auto prepare = [fromManifest, common](const std::string& image) {
      kivo::host::ApplicationChange change;
      change.image = image;
      if (fromManifest) {
        kivo::host::ControllerOptions next;
        next.image = image;
        next.period = common;
        applyManifest(next);
        change.programs = next.programs;
        change.programPeriods = next.programPeriods;
      }
      return change;
    };
    if (!checkChange.empty()) {
      const auto report = host.checkChange(prepare(checkChange));
      std::cout << report.text();
      if (changePolicy == "strict" && !report.strictViolations().empty()) {
        std::cerr << "kivo-run: the strict policy refuses this change: it would reset or drop variables" << std::endl;
        return 4;
      }
      return 0;
    }
    if (checkOnly) {
      std::string names;
      for (const auto& program : host.programs()) names += (names.empty() ? "" : ", ") + program->name();
      std::cout << host.imagePath() << ": ready to run " << names << std::endl;
      return 0;
    }
    std::atomic<int> signals{0};
    kivo::run::StopSignals stopSignals([&](int signal) {
      if (signals.fetch_add(1) == 0) {
        kivo::run::ServiceManager::stopping();
        host.requestStop();
        return;
      }
      // A second signal while the shutdown hangs: leave at once. The
      // persist file keeps its previous contents.
      static constexpr char kText[] = "kivo-run: forced exit\n";
      [[maybe_unused]] const auto n = ::write(STDERR_FILENO, kText, sizeof kText - 1);
      std::_Exit(128 + signal);
    });
    if (!quiet) banner(host);
    const auto before = Pt::System::FileVersion::of(host.options().persistFile);
    if (onlineChange) {
      const std::filesystem::path running(host.imagePath());
      const std::filesystem::path folder = watchApp.empty() ? running.parent_path() : std::filesystem::path(watchApp);
      kivo::host::OnlineChangeSource source;
      source.image = (folder / running.filename()).string();
      source.strict = changePolicy == "strict";
      source.prepare = prepare;
      source.watch = !changeOnRequest;
      host.setOnlineChange(std::move(source));
    }
    host.start();
    if (const auto* source = host.onlineChange())
      std::cerr << "kivo-run: online change from " << source->image << (source->watch ? "" : ", when asked for")
                << std::endl;
    kivo::run::ServiceManager serviceManager(host);
    const int status = host.run();
    if (!quiet) summary(host, before);
    return status;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "kivo-run: " << e.what() << std::endl;
    return 1;
  }
}
