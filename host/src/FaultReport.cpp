#include "FaultReport.h"

#include "services/stats/StatsService.h"

#include <kivo/host/Controller.h>
#include <kivo/host/HostedProgram.h>

#include <kivo/task/Task.h>
#include <kivo/vm/DebuggerContext.h>
#include <kivo/vm/Symbol.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/ValueText.h>
#include <kivo/vm/Variable.h>
#include <kivo/vm/VirtualMachine.h>

#include <isa-l/crc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::host {

namespace {

constexpr std::chrono::milliseconds kCycleWait{200};
constexpr std::size_t kLongestValue = 256;  // bytes of one variable shown

std::string utcNow(bool forFileName) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof text, forFileName ? "%Y%m%dT%H%M%S" : "%Y-%m-%dT%H:%M:%S", &utc);
  char full[80];
  std::snprintf(full, sizeof full, forFileName ? "%s%03lldZ" : "%s.%03lldZ", text, static_cast<long long>(ms));
  return full;
}

std::string fingerprint(const std::vector<unsigned char>& image) {
  const std::uint32_t crc =
      ~crc32_iscsi(const_cast<unsigned char*>(image.data()), static_cast<int>(image.size()), 0xFFFFFFFFu);
  char text[16];
  std::snprintf(text, sizeof text, "%08x", crc);
  return std::string("crc32c ") + text + ", " + std::to_string(image.size()) + " bytes";
}

std::string variables(Controller& controller, HostedProgram& program) {
  auto& symbols = controller.symbols();
  const std::string prefix = program.name() + ".";
  std::unique_lock<CycleLock> cycle(program.cycleLock(), kCycleWait);
  if (!cycle.owns_lock()) return "(program busy)\n";
  std::string text;
  std::vector<unsigned char> buffer;
  for (std::uint64_t i = 0; i < symbols.variableCount(); ++i) {
    const std::string& name = symbols.at(i)->name();
    if (name.rfind(prefix, 0) != 0) continue;
    const vm::Symbol* symbol = symbols.find(name);
    text += name + " = ";
    if (symbol == nullptr) {
      text += "(unreadable)\n";
      continue;
    }
    buffer.resize(std::max<std::size_t>(symbol->size(), 1));
    if (symbols.read(*symbol, buffer.data(), buffer.size(), true, 0) != symbol->size()) {
      text += "(unreadable)\n";
      continue;
    }
    const std::size_t shown = std::min<std::size_t>(symbol->size(), kLongestValue);
    text += vm::ValueText::format(symbol->dataType(), buffer.data(), shown);
    if (shown != symbol->size()) text += " ... (" + std::to_string(symbol->size()) + " bytes)";
    text += '\n';
  }
  return text;
}

void removeOldReports(const std::filesystem::path& dir, std::size_t keep) {
  std::vector<std::filesystem::path> reports;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("fault-", 0) == 0 && entry.path().extension() == ".txt") reports.push_back(entry.path());
    // What a report cut short by a kill left behind: reports are written
    // one at a time, and this one is in place already.
    std::error_code stale;
    if (name.rfind(".fault-", 0) == 0 && name.ends_with(".txt.tmp") && entry.is_regular_file(stale))
      std::filesystem::remove(entry.path(), stale);
  }
  // The names begin with the time: their order is the reports' order.
  std::sort(reports.begin(), reports.end());
  for (std::size_t i = 0; i + keep < reports.size(); ++i) std::filesystem::remove(reports[i], ec);
}

}  // namespace

void checkFaultDirectory(const std::string& dir) {
  struct stat info {};
  int error = 0;
  if (::stat(dir.c_str(), &info) != 0)
    error = errno;
  else if (!S_ISDIR(info.st_mode))
    error = ENOTDIR;
  else if (::access(dir.c_str(), W_OK | X_OK) != 0)
    error = errno;
  if (error != 0) throw std::runtime_error("cannot write fault reports into " + dir + ": " + std::strerror(error));
}

std::string writeFaultReport(Controller& controller, HostedProgram& program, const std::string& kind,
                             const std::string& what, const std::string& dir, std::size_t keep) {
  const auto& options = controller.options();
  std::string text = "kivo fault report\n";
  text += "time: " + utcNow(false) + "\n";
  text += "image: " + controller.imagePath() + "\n";
  text += "image fingerprint: " + fingerprint(controller.imageBytes()) + "\n";
  text += "program: " + program.name() + "\n";
  char period[32];
  std::snprintf(period, sizeof period, "%g ms", std::chrono::duration<double, std::milli>(options.period).count());
  text += "task: " + program.task().name() + ", period " + period + "\n";
  text += "kind: " + kind + "\n";
  text += "error: " + what + "\n";
  const auto* context = program.machine().context();
  text += "last line: " + (context ? context->currentFunction() + ":" + std::to_string(context->line()) : "?") + "\n";
  text += "call stack:\n";
  const auto stack = context ? context->callStack() : std::vector<std::string>{};
  for (const auto& entry : stack) text += "  " + entry + "\n";
  if (stack.empty()) text += "  (empty)\n";
  const auto stats = program.statistics().snapshot();
  text += "statistics: " + formatStatistics(program.name(), stats, stats) + "\n";
  text += "variables:\n" + variables(controller, program);

  const std::filesystem::path folder(dir);
  const auto path = folder / ("fault-" + utcNow(true) + "-" + program.name() + ".txt");
  const auto temp = folder / ("." + path.filename().string() + ".tmp");
  // Closed on exec, so that no process started meanwhile keeps it.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool written = fd >= 0;
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw std::runtime_error("cannot write fault report " + path.string());
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp);
    throw std::runtime_error("cannot write fault report " + path.string() + ": " + ec.message());
  }
  removeOldReports(folder, keep);
  return path.string();
}

}  // namespace kivo::host
