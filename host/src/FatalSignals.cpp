#include "FatalSignals.h"

#include <kivo/host/Controller.h>
#include <kivo/host/HostedProgram.h>

#include <kivo/task/Task.h>
#include <kivo/vm/DebuggerContext.h>
#include <kivo/vm/VirtualMachine.h>

#include <isa-l/crc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace kivo::host {

namespace {

constexpr std::array<int, 5> kSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

thread_local HostedProgram* current = nullptr;

struct Prepared {
  const HostedProgram* program;
  std::string header;  // the report up to its kind
};

// Set before the tasks start, cleared after they stopped; the handler only reads.
std::vector<Prepared>* prepared = nullptr;
std::string* directory = nullptr;
std::array<struct sigaction, kSignals.size()> previous{};

/// A small text builder on a fixed buffer, safe in a signal handler.
class Text {
public:
  void add(const char* s) { add(s, std::strlen(s)); }
  void add(const char* s, std::size_t n) {
    n = std::min(n, sizeof buffer_ - size_);
    std::memcpy(buffer_ + size_, s, n);
    size_ += n;
  }
  void add(std::uint64_t v, int width = 0) {
    char digits[24];
    int n = 0;
    do digits[n++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0);
    for (; n < width; ++n) digits[n] = '0';
    while (n > 0) add(&digits[--n], 1);
  }
  void addMicros(std::int64_t ns) {
    if (ns < 0) ns = 0;
    add(static_cast<std::uint64_t>(ns) / 1000);
    add(".");
    add(static_cast<std::uint64_t>(ns) / 100 % 10);
  }
  const char* data() const { return buffer_; }
  std::size_t size() const { return size_; }
  void terminate() {
    if (size_ == sizeof buffer_) --size_;
    buffer_[size_] = 0;
  }

private:
  char buffer_[4096];
  std::size_t size_ = 0;
};

/// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void civil(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

/// "20261225T182538593Z" and "2026-12-25T18:25:38.593Z" of now.
void addTime(Text& text, bool forFileName) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t seconds = now.tv_sec;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil(seconds / 86400, y, m, d);
  const auto s = static_cast<std::uint64_t>(seconds % 86400);
  text.add(static_cast<std::uint64_t>(y), 4);
  if (!forFileName) text.add("-");
  text.add(m, 2);
  if (!forFileName) text.add("-");
  text.add(d, 2);
  text.add("T");
  text.add(s / 3600, 2);
  if (!forFileName) text.add(":");
  text.add(s / 60 % 60, 2);
  if (!forFileName) text.add(":");
  text.add(s % 60, 2);
  if (!forFileName) text.add(".");
  text.add(static_cast<std::uint64_t>(now.tv_nsec / 1'000'000), 3);
  text.add("Z");
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
  }
  return "?";
}

void writeReport(int signal, HostedProgram& program) {
  const Prepared* entry = nullptr;
  for (const auto& p : *prepared)
    if (p.program == &program) entry = &p;
  if (entry == nullptr || directory == nullptr) return;
  Text path;
  path.add(directory->data(), directory->size());
  path.add("/fault-");
  addTime(path, true);
  path.add("-");
  path.add(program.name().data(), program.name().size());
  path.add(".txt");
  path.terminate();
  const int fd = ::open(path.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  Text text;
  text.add("kivo fault report\ntime: ");
  addTime(text, false);
  text.add("\n");
  text.add(entry->header.data(), entry->header.size());
  text.add("kind: fatal signal\nerror: fatal signal ");
  text.add(static_cast<std::uint64_t>(signal));
  text.add(" (");
  text.add(signalName(signal));
  text.add(")\nlast line: ");
  if (const auto* context = program.machine().context()) {
    text.add(context->currentFunction().data(), context->currentFunction().size());
    text.add(":");
    text.add(context->line());
  }
  const auto s = program.statistics().snapshot();
  text.add("\nstatistics: cycles ");
  text.add(s.cycles);
  text.add(" overruns ");
  text.add(s.overruns);
  text.add(" watchdog ");
  text.add(s.watchdogViolations);
  text.add(" exec last/max ");
  text.addMicros(s.execLast);
  text.add("/");
  text.addMicros(s.execMax);
  text.add(" us late max ");
  text.addMicros(s.lateMax);
  text.add(" us\nvariables: (not read after a fatal signal)\n");
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
}

void onFatalSignal(int signal, siginfo_t*, void*) {
  const int saved = errno;
  if (HostedProgram* program = current; program != nullptr && prepared != nullptr) {
    current = nullptr;  // a fault inside the report does not report again
    writeReport(signal, *program);
  }
  // SA_RESETHAND restored the default action: the signal ends the process
  // as it would have without the report.
  errno = saved;
  ::raise(signal);
}

std::string fingerprint(const std::vector<unsigned char>& image) {
  const std::uint32_t crc =
      ~crc32_iscsi(const_cast<unsigned char*>(image.data()), static_cast<int>(image.size()), 0xFFFFFFFFu);
  char text[64];
  std::snprintf(text, sizeof text, "crc32c %08x, %zu bytes", crc, image.size());
  return text;
}

}  // namespace

void FatalSignals::install(Controller& controller, const std::string& dir) {
  auto entries = std::make_unique<std::vector<Prepared>>();
  const std::string image = "image: " + controller.imagePath() + "\nimage fingerprint: " +
                            fingerprint(controller.imageBytes()) + "\n";
  for (const auto& program : controller.programs()) {
    char period[32];
    std::snprintf(period, sizeof period, "%g ms",
                  std::chrono::duration<double, std::milli>(controller.options().period).count());
    entries->push_back({program.get(), image + "program: " + program->name() + "\ntask: " + program->task().name() +
                                           ", period " + period + "\n"});
  }
  prepared = entries.release();
  directory = new std::string(dir);
  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &action, &previous[i]);
}

void FatalSignals::uninstall() {
  if (prepared == nullptr) return;
  for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &previous[i], nullptr);
  delete prepared;
  prepared = nullptr;
  delete directory;
  directory = nullptr;
}

void FatalSignals::setCurrent(HostedProgram* program) noexcept { current = program; }

}  // namespace kivo::host
