// The Structured Text compiler, measured two ways.
//
// Compile time: a generated application of 20,000 ST lines in 200 POUs; the
// front end and the back end (kivo-stc's own work) against the C++ compiler
// that builds the native image. Counters: frontend_ms_per_kline, own_ms,
// cxx_ms and own_share (own / total).
//
// Run time: bubble sort of 1,000 DINT, a PID controller over 10,000 REAL
// samples and a 200-character STRING built with CONCAT, each as one cycle of
// an ST program (no-debug, and debug in run mode without breakpoints)
// against the same algorithm in plain C++, alternating in one loop.
// Counters: cxx_ns, st_ns and ratio (st / cxx).
//
// The standard library, no-debug against plain C++ in the same way: CONCAT,
// MID, FIND and LEN on 80-character strings against std::string_view,
// LIMIT/SEL/MAX against std::clamp and std::max, a REAL_TO_DINT loop
// against std::lround, and one cycle of 1,000 TON instances against a loop
// over 1,000 structs doing the same comparison.
#include "StApplication.h"

#include <kivo/stc/Backend.h>
#include <kivo/stc/Diagnostics.h>
#include <kivo/stc/Frontend.h>
#include <kivo/stc/Model.h>
#include <kivo/stc/NativeBuild.h>
#include <kivo/stc/SourceManager.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;
using kivo::stc::test::StApplication;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// 199 function blocks of about 100 lines each and a program calling them all.
std::string generatedApplication(int pous, int linesPerPou, int& lines) {
  std::ostringstream st;
  for (int p = 0; p < pous - 1; ++p) {
    st << "FUNCTION_BLOCK Block" << p << "\nVAR_INPUT x : DINT; END_VAR\nVAR_OUTPUT y : DINT; END_VAR\n"
       << "VAR a : ARRAY[0..9] OF DINT; k : DINT; r : REAL; on : BOOL; END_VAR\n";
    int body = 0;
    while (body < linesPerPou - 6) {
      switch (body % 5) {
        case 0: st << "  y := y + x * " << body << " MOD 7;\n"; break;
        case 1: st << "  IF y > " << body << " THEN on := NOT on; ELSE k := k + 1; END_IF;\n"; break;
        case 2: st << "  FOR k := 0 TO 9 DO a[k] := a[k] + k; END_FOR;\n"; break;
        case 3: st << "  r := r * 0.5 + DINT_TO_REAL(a[" << body % 10 << "]);\n"; break;
        case 4: st << "  CASE k OF 0: y := 1; 1..3: y := y + 2; ELSE y := y - 1; END_CASE;\n"; break;
      }
      ++body;
    }
    st << "END_FUNCTION_BLOCK\n\n";
  }
  st << "PROGRAM Main\nVAR\n";
  for (int p = 0; p < pous - 1; ++p) st << "  b" << p << " : Block" << p << ";\n";
  st << "  n : DINT;\nEND_VAR\n  n := n + 1;\n";
  for (int p = 0; p < pous - 1; ++p) st << "  b" << p << "(x := n);\n";
  st << "END_PROGRAM\n";
  const std::string text = st.str();
  lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  return text;
}

void BM_CompileTime(benchmark::State& state) {
  int lines = 0;
  const std::string source = generatedApplication(200, 100, lines);
  kivo::stc::test::TempFolder folder;
  Clock::duration frontend{}, backend{}, cxx{};
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    kivo::stc::SourceManager sources;
    sources.addFile("generated.st", source);
    kivo::stc::Frontend::addStandardLibrary(sources);
    kivo::stc::Diagnostics diagnostics(sources);
    const auto model = kivo::stc::Frontend::check(sources, diagnostics);
    const auto t1 = Clock::now();
    if (diagnostics.hasErrors()) {
      std::ostringstream out;
      diagnostics.printAll(out);
      state.SkipWithError(("the generated source has errors: " + out.str().substr(0, 500)).c_str());
      return;
    }
    const auto artifacts = kivo::stc::Backend::generate(*model, sources, diagnostics, {"generated", true});
    const auto t2 = Clock::now();
    const auto cpp = folder.path() / "generated.cpp";
    kivo::stc::test::writeText(cpp, artifacts->nativeSource);
    const auto built = kivo::stc::NativeBuild::build(kivo::stc::test::testToolchain(true), cpp.string(),
                                                     (folder.path() / artifacts->nativeLib).string());
    const auto t3 = Clock::now();
    if (!built.ok) {
      state.SkipWithError(("the generated C++ does not compile: " + built.output.substr(0, 500)).c_str());
      return;
    }
    frontend += t1 - t0;
    backend += t2 - t1;
    cxx += t3 - t2;
    ++runs;
  }
  const double n = static_cast<double>(runs);
  state.counters["st_lines"] = lines;
  state.counters["frontend_ms_per_kline"] = ms(frontend) / n / (lines / 1000.0);
  state.counters["frontend_ms"] = ms(frontend) / n;
  state.counters["backend_ms"] = ms(backend) / n;
  state.counters["cxx_ms"] = ms(cxx) / n;
  state.counters["frontend_share"] = ms(frontend) / ms(frontend + backend + cxx);
  state.counters["own_share"] = ms(frontend + backend) / ms(frontend + backend + cxx);
}
BENCHMARK(BM_CompileTime)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr const char* kSort = R"(
PROGRAM Main
VAR a : ARRAY[0..999] OF DINT; i : DINT; j : DINT; t : DINT; seed : DINT; END_VAR
  seed := 12345;
  FOR i := 0 TO 999 DO
    seed := seed * 1103515245 + 12345;
    a[i] := seed MOD 100000;
  END_FOR;
  FOR i := 0 TO 998 DO
    FOR j := 0 TO 998 - i DO
      IF a[j] > a[j + 1] THEN
        t := a[j];
        a[j] := a[j + 1];
        a[j + 1] := t;
      END_IF;
    END_FOR;
  END_FOR;
END_PROGRAM
)";

std::int32_t sortInCxx() {
  static std::int32_t a[1000];
  std::int32_t seed = 12345;
  for (int i = 0; i < 1000; ++i) {
    seed = static_cast<std::int32_t>(static_cast<std::uint32_t>(seed) * 1103515245u + 12345u);
    a[i] = seed % 100000;
  }
  for (int i = 0; i < 999; ++i) {
    for (int j = 0; j <= 998 - i; ++j) {
      if (a[j] > a[j + 1]) {
        const std::int32_t t = a[j];
        a[j] = a[j + 1];
        a[j + 1] = t;
      }
    }
  }
  return a[0];
}

constexpr const char* kPid = R"(
FUNCTION_BLOCK PID
VAR_INPUT sp : REAL; pv : REAL; kp : REAL; ki : REAL; kd : REAL; dt : REAL; END_VAR
VAR_OUTPUT out : REAL; END_VAR
VAR integral : REAL; prev : REAL; END_VAR
VAR_TEMP e : REAL; d : REAL; END_VAR
  e := sp - pv;
  integral := integral + e * dt;
  d := (e - prev) / dt;
  prev := e;
  out := kp * e + ki * integral + kd * d;
END_FUNCTION_BLOCK

PROGRAM Main
VAR pid : PID; pv : REAL; k : DINT; END_VAR
  pv := 0.0;
  FOR k := 1 TO 10000 DO
    pid(sp := 1.0, pv := pv, kp := 0.5, ki := 0.1, kd := 0.01, dt := 0.01);
    pv := pv + pid.out * 0.01;
  END_FOR;
END_PROGRAM
)";

struct Pid {
  float integral = 0, prev = 0, out = 0;
  void step(float sp, float pv, float kp, float ki, float kd, float dt) {
    const float e = sp - pv;
    integral = integral + e * dt;
    const float d = (e - prev) / dt;
    prev = e;
    out = kp * e + ki * integral + kd * d;
  }
};

float pidInCxx() {
  static Pid pid;
  float pv = 0;
  for (int k = 1; k <= 10000; ++k) {
    pid.step(1.0f, pv, 0.5f, 0.1f, 0.01f, 0.01f);
    pv = pv + pid.out * 0.01f;
  }
  return pv;
}

constexpr const char* kText = R"(
PROGRAM Main
VAR s : STRING[200]; k : INT; END_VAR
  s := '';
  FOR k := 1 TO 200 DO
    s := CONCAT(s, 'x');
  END_FOR;
END_PROGRAM
)";

std::size_t textInCxx() {
  static char s[201];
  s[0] = 0;
  for (int k = 1; k <= 200; ++k) {
    const std::size_t n = std::strlen(s);
    if (n < 200) {
      s[n] = 'x';
      s[n + 1] = 0;
    }
  }
  return std::strlen(s);
}

// The standard library: text functions on 80-character strings, selection,
// REAL_TO_DINT and a cycle of 1,000 TON instances, each against plain C++.
constexpr const char* kTextFunctions = R"(
PROGRAM Main
VAR a : STRING[80]; b : STRING[80]; r : STRING[80]; k : INT; n : DINT; END_VAR
  a := '0123456789012345678901234567890123456789';
  b := 'abcdefghijklmnopqrstuvwxyzabcdefghijklmn';
  n := 0;
  FOR k := 1 TO 1000 DO
    r := CONCAT(a, b);
    r := MID(r, 20, k MOD 40 + 1);
    n := n + FIND(r, 'xyz') + LEN(r);
  END_FOR;
END_PROGRAM
)";

std::int64_t textFunctionsInCxx() {
  static char a[81] = "0123456789012345678901234567890123456789";
  static char b[81] = "abcdefghijklmnopqrstuvwxyzabcdefghijklmn";
  static char r[81];
  std::int64_t n = 0;
  for (int k = 1; k <= 1000; ++k) {
    const std::string_view av(a), bv(b);
    const std::size_t la = std::min<std::size_t>(av.size(), 80), lb = std::min<std::size_t>(bv.size(), 80 - la);
    std::memcpy(r, av.data(), la);
    std::memcpy(r + la, bv.data(), lb);
    r[la + lb] = 0;
    const std::string_view m = std::string_view(r).substr(static_cast<std::size_t>(k % 40), 20);
    std::memmove(r, m.data(), m.size());
    r[m.size()] = 0;
    const std::string_view rv(r);
    const std::size_t f = rv.find("xyz");
    n += (f == std::string_view::npos ? 0 : static_cast<std::int64_t>(f) + 1) + static_cast<std::int64_t>(rv.size());
  }
  return n;
}

constexpr const char* kSelection = R"(
PROGRAM Main
VAR k : DINT; x : DINT; s : DINT; END_VAR
  s := 0;
  FOR k := 1 TO 10000 DO
    x := LIMIT(100, k MOD 1000, 900);
    s := s + SEL(x > 500, x, MAX(x, k MOD 700, 300));
  END_FOR;
END_PROGRAM
)";

std::int32_t selectionInCxx() {
  std::int32_t s = 0;
  for (std::int32_t k = 1; k <= 10000; ++k) {
    const std::int32_t x = std::clamp(k % 1000, 100, 900);
    s = static_cast<std::int32_t>(static_cast<std::uint32_t>(s) +
                                  static_cast<std::uint32_t>(x > 500 ? std::max({x, k % 700, 300}) : x));
  }
  return s;
}

constexpr const char* kRealToDint = R"(
PROGRAM Main
VAR k : DINT; r : REAL; s : DINT; END_VAR
  s := 0;
  r := 0.0;
  FOR k := 1 TO 10000 DO
    r := r + 0.37;
    s := s + REAL_TO_DINT(r);
  END_FOR;
END_PROGRAM
)";

std::int32_t realToDintInCxx() {
  std::int32_t s = 0;
  float r = 0;
  for (int k = 1; k <= 10000; ++k) {
    r = r + 0.37f;
    s = static_cast<std::int32_t>(static_cast<std::uint32_t>(s) + static_cast<std::uint32_t>(std::lround(r)));
  }
  return s;
}

constexpr const char* kTimers = R"(
PROGRAM Main
VAR t : ARRAY[0..999] OF TON; k : INT; on : BOOL; q : DINT; END_VAR
  on := NOT on;
  q := 0;
  FOR k := 0 TO 999 DO
    t[k](IN := on, PT := T#1s);
    IF t[k].Q THEN q := q + 1; END_IF;
  END_FOR;
END_PROGRAM
)";

struct OnDelay {
  bool in = false, q = false, timing = false;
  std::int64_t pt = 0, et = 0, start = 0;
};

std::int32_t timersInCxx() {
  static OnDelay t[1000];
  static bool on = false;
  on = !on;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
  std::int32_t q = 0;
  for (OnDelay& d : t) {
    d.in = on;
    d.pt = 1000000;
    if (!d.in) {
      d.timing = false;
      d.q = false;
      d.et = 0;
    } else {
      if (!d.timing) {
        d.timing = true;
        d.start = now;
      }
      d.et = now - d.start;
      d.q = d.et >= d.pt;
      if (d.q) d.et = d.pt;
    }
    if (d.q) ++q;
  }
  return q;
}

template <class Baseline>
void runTime(benchmark::State& state, const char* source, bool debug, Baseline baseline) {
  StApplication app({{"bench.st", source}}, debug, true);
  auto& machine = app.machine("Main");
  app.run("Main", 1);  // warm up and bind
  constexpr int kBlock = 4;
  Clock::duration base{}, st{};
  std::int64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(baseline());
    const auto t1 = Clock::now();
    for (int i = 0; i < kBlock; ++i) machine.execute();
    const auto t2 = Clock::now();
    base += t1 - t0;
    st += t2 - t1;
    calls += kBlock;
  }
  const double baseNs = std::chrono::duration<double, std::nano>(base).count() / static_cast<double>(calls);
  const double stNs = std::chrono::duration<double, std::nano>(st).count() / static_cast<double>(calls);
  state.counters["cxx_ns"] = baseNs;
  state.counters["st_ns"] = stNs;
  state.counters["ratio"] = stNs / baseNs;
}

void BM_BubbleSort_NoDebug(benchmark::State& s) { runTime(s, kSort, false, sortInCxx); }
void BM_BubbleSort_Debug(benchmark::State& s) { runTime(s, kSort, true, sortInCxx); }
void BM_Pid_NoDebug(benchmark::State& s) { runTime(s, kPid, false, pidInCxx); }
void BM_Pid_Debug(benchmark::State& s) { runTime(s, kPid, true, pidInCxx); }
void BM_Concat_NoDebug(benchmark::State& s) { runTime(s, kText, false, textInCxx); }
void BM_Concat_Debug(benchmark::State& s) { runTime(s, kText, true, textInCxx); }
BENCHMARK(BM_BubbleSort_NoDebug)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BubbleSort_Debug)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pid_NoDebug)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pid_Debug)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Concat_NoDebug)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Concat_Debug)->Unit(benchmark::kMicrosecond);

void BM_TextFunctions_NoDebug(benchmark::State& s) { runTime(s, kTextFunctions, false, textFunctionsInCxx); }
void BM_Selection_NoDebug(benchmark::State& s) { runTime(s, kSelection, false, selectionInCxx); }
void BM_RealToDint_NoDebug(benchmark::State& s) { runTime(s, kRealToDint, false, realToDintInCxx); }
void BM_Timers1000_NoDebug(benchmark::State& s) { runTime(s, kTimers, false, timersInCxx); }
BENCHMARK(BM_TextFunctions_NoDebug)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Selection_NoDebug)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RealToDint_NoDebug)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Timers1000_NoDebug)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
