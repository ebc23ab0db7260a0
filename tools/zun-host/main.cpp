// zun-host: runs a station graph of host plug-ins from a JSON description,
// writes every output signal's samples as CSV and prints the messages.
#include <zun/core/Host.h>
#include <zun/core/Message.h>

#include <kivo/tool/Cli.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>

// Exit status: 0 done, 1 bad command line or a failure of the host (the
// configuration, a plug-in, the CSV files), 3 when a station reported an
// error while setting up (for the Kivo stations: an unknown variable or an
// unreachable controller, which leave the station inert), after the run of
// the others.
constexpr int kInertStation = 3;

int main(int argc, char** argv) {
  CLI::App app{"Runs host plug-in stations and signals described in a JSON file."};
  std::string config;
  unsigned events = 10;
  std::string out = ".";
  app.add_option("config", config, "the station graph (JSON)")->required()->check(CLI::ExistingFile);
  app.add_option("--events", events, "number of source events to run")->capture_default_str();
  app.add_option("--out", out, "directory for the CSV files, one per output signal")->capture_default_str();
  kivo::tool::addVersion(app, "zun-host");
  if (const int code = kivo::tool::parse(app, "zun-host", argc, argv, 1); code >= 0) return code;

  std::mutex printing;  // messages arrive from station threads too
  // Errors reported while the stations set up leave those stations inert:
  // the run goes on with the others, but does not count as a success.
  bool settingUp = true;
  std::size_t setUpErrors = 0;
  try {
    zun::core::Host host;
    host.onMessage([&](const zun::core::Message& message) {
      std::lock_guard lock(printing);
      std::cout << message.toString() << std::endl;
      if (settingUp && message.type() == zun::core::Message::kError) ++setUpErrors;
    });
    host.configure(config);
    host.initialize();
    host.start();
    {
      std::lock_guard lock(printing);
      settingUp = false;
    }
    host.runEvents(events);
    host.stop();
    host.deinitialize();
    host.writeCsv(out);
  } catch (const std::exception& e) {
    std::lock_guard lock(printing);
    std::cout.flush();
    std::cerr << "zun-host: " << e.what() << std::endl;
    return 1;
  }
  if (setUpErrors > 0) {
    std::cerr << "zun-host: " << setUpErrors << " error" << (setUpErrors == 1 ? "" : "s")
              << " reported while the stations set up (see the messages above)" << std::endl;
    return kInertStation;
  }
  return 0;
}
