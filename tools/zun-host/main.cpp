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
  try {
    zun::core::Host host;
    host.onMessage([&](const zun::core::Message& message) {
      std::lock_guard lock(printing);
      std::cout << message.toString() << std::endl;
    });
    host.configure(config);
    host.initialize();
    host.start();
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
  return 0;
}
