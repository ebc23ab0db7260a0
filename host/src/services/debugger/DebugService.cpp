#include "DebugService.h"

#include <kivo/host/Controller.h>
#include <kivo/vm/BreakPoint.h>
#include <kivo/vm/Debugger.h>
#include <kivo/vm/DebuggerContext.h>
#include <kivo/vm/TracePoint.h>
#include <kivo/vm/VirtualMachine.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>

namespace kivo::host {

namespace {

// How long the tool of a program that went may take to be told so.
constexpr int kGoneFlushMs = 1000;

std::string lowerCase(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

DebugService::DebugService(Pt::Net::Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

DebugService::~DebugService() = default;

void DebugService::start(Controller& controller) {
  if (!endpoint_.isLoopback())
    controller.err() << controller.options().name << ": warning: the debugger listens on " << endpoint_.host()
               << ", which other machines can reach; its protocol has no authentication" << std::endl;
  const auto& programs = controller.programs();
  if (endpoint_.port() != 0 && endpoint_.port() + programs.size() - 1 > 65535)
    throw std::runtime_error("--debug: not enough ports after " + std::to_string(endpoint_.port()) + " for " +
                             std::to_string(programs.size()) + " programs");
  for (const auto& program : programs) {
    auto debugger = std::make_unique<vm::Debugger>(program->machine());
    const std::uint16_t port =
        endpoint_.port() == 0 ? 0 : static_cast<std::uint16_t>(endpoint_.port() + program->index());
    try {
      debugger->setup(endpoint_.host(), port);
    } catch (const std::exception& e) {
      throw std::runtime_error("--debug: cannot listen on " + endpoint_.host() + ":" + std::to_string(port) + ": " +
                               e.what());
    }
    debugger->start(program->instance());
    vm::Debugger* raw = debugger.get();
    program->setCycleBody([raw](HostedProgram&) { raw->executeProgram(); });
    controller.out() << controller.options().name << ": debugger of program " << program->name() << " on port " << debugger->port()
               << std::endl;
    debuggers_.push_back({program->name(), std::move(debugger), &program->machine()});
  }
}

void DebugService::stopping(Controller&) {
  // A program standing at a breakpoint would keep its task from stopping.
  for (auto& served : debuggers_) served.debugger->release();
}

void DebugService::stop(Controller&) {
  for (auto& served : debuggers_) {
    served.debugger->stop();
    served.debugger->close();
  }
  debuggers_.clear();
}

std::vector<std::uint16_t> DebugService::ports() const {
  std::vector<std::uint16_t> out;
  for (const auto& served : debuggers_) out.push_back(served.debugger->port());
  return out;
}

std::string DebugService::changeRefusal(Controller&) const {
  for (const auto& served : debuggers_) {
    const vm::DebuggerContext* context = served.machine->context();
    if (context != nullptr && context->isStopped())
      return "program " + served.program + " stands at a breakpoint; continue it first";
  }
  return {};
}

namespace {

/// The statement lines of each POU in the manifest beside the image, by
/// lower-case POU name; nothing without a manifest or source map.
std::optional<std::map<std::string, std::set<int>>> statementLines(const std::string& image) {
  const std::filesystem::path path(image);
  std::ifstream in(path.parent_path() / (path.stem().string() + ".app.json"));
  if (!in) return std::nullopt;
  try {
    const auto manifest = nlohmann::json::parse(in);
    if (!manifest.is_object() || !manifest.contains("sourceMap") || !manifest["sourceMap"].is_array())
      return std::nullopt;
    std::map<std::string, std::set<int>> lines;
    for (const auto& entry : manifest["sourceMap"]) {
      auto& set = lines[lowerCase(entry.at("pou").get<std::string>())];
      for (const auto& line : entry.value("statementLines", nlohmann::json::array())) set.insert(line.get<int>());
    }
    return lines;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void DebugService::applicationChanged(Controller& controller) {
  if (!controller.changeTaken()) return;  // refused after all: the old application runs on
  const auto& name = controller.options().name;
  // A program that went takes its debugger along; its machine is still there.
  for (auto it = debuggers_.begin(); it != debuggers_.end();) {
    const bool kept = std::any_of(controller.programs().begin(), controller.programs().end(),
                                  [&](const auto& p) { return &p->machine() == it->machine; });
    if (kept) {
      ++it;
      continue;
    }
    controller.err() << name << ": debugger of program " << it->program << " on port " << it->debugger->port()
                     << " closed: the program is gone" << std::endl;
    // The tool learns why before its connection ends; one that does not
    // read holds the change up a moment at most.
    it->debugger->announceGone();
    it->debugger->flush(kGoneFlushMs);
    it->debugger->close();
    it = debuggers_.erase(it);
  }
  for (const auto& program : controller.programs()) {
    if (std::none_of(debuggers_.begin(), debuggers_.end(), [&](const Served& s) { return s.machine == &program->machine(); }))
      controller.err() << name << ": program " << program->name()
                       << " runs without a debugger: it came with an application change" << std::endl;
  }
  const auto lines = statementLines(controller.imagePath());
  const auto holds = [&](const std::string& pou, int line) {
    const auto found = lines->find(lowerCase(pou));
    return found != lines->end() && found->second.count(line) > 0;
  };
  static constexpr const char* kNoStatement = "the changed application has no statement there";
  for (const auto& served : debuggers_) {
    std::vector<vm::Debugger::DroppedPoint> dropped;
    const auto said = [&](bool tracepoint, const std::string& pou, int line) {
      controller.err() << name << ": " << (tracepoint ? "tracepoint" : "breakpoint") << " at " << pou << " line "
                       << line << " dropped: " << kNoStatement << std::endl;
      dropped.push_back({tracepoint, pou, line, kNoStatement});
    };
    vm::DebuggerContext* context = served.machine->context();
    // Without a source map every point stays: nothing tells which went.
    if (context != nullptr && lines) {
      for (const auto& point : context->breakpoints()) {
        if (holds(point.funcName(), point.line())) continue;
        context->removeBreakpoint(point.funcName(), point.line());
        said(false, point.funcName(), point.line());
      }
      for (const auto& point : context->tracepoints()) {
        if (holds(point.funcName(), point.line())) continue;
        context->removeTracepoint(point.funcName(), point.line());
        said(true, point.funcName(), point.line());
      }
    }
    served.debugger->announceChange(dropped);
  }
}

ServiceType debugServiceType() {
  ServiceType type;
  type.name = "debugger";
  type.options = {{"debug", "HOST:PORT",
                   "run every program under a debugger server on HOST:PORT (default host 127.0.0.1; the next "
                   "programs on the ports after it; port 0 picks free ports)",
                   false, "", [](const std::string& text) { Pt::Net::Endpoint::parse(text); }}};
  type.create = [](const ServiceSettings& settings) -> std::unique_ptr<Service> {
    if (!settings.has("debug")) return nullptr;
    return std::make_unique<DebugService>(Pt::Net::Endpoint::parse(settings.value("debug")));
  };
  return type;
}

}  // namespace kivo::host
