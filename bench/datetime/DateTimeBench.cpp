// addDT and subDtDt against the same arithmetic written directly on
// std::chrono::sys_days, on the same packed DATE_AND_TIME values; the
// context's monotonic clock, which a test may drive, against the platform's.
#include <kivo/vm/Context.h>

#include "TestContext.h"

#include <Pt/System/Clock.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace std::chrono;
using kivo::vm::testing::TestContext;

constexpr std::size_t kValues = 1024;

struct DateAndTime {
  std::uint64_t words[2];
};

struct Sample {
  DateAndTime a, b;
  std::int64_t time;  // microseconds, up to about a year either way
};

std::vector<Sample> samples() {
  std::mt19937_64 random(4);
  auto value = [&] {
    const std::uint64_t tod = (random() % 24) << 32 | (random() % 60) << 24 | (random() % 60) << 16 | random() % 1000;
    const std::uint64_t date = (1990 + random() % 60) << 16 | (1 + random() % 12) << 8 | (1 + random() % 28);
    return DateAndTime{{tod, date}};
  };
  std::vector<Sample> result(kValues);
  for (auto& s : result) {
    s.a = value();
    s.b = value();
    s.time = static_cast<std::int64_t>(random() % 63072000000000) - 31536000000000;
  }
  return result;
}

sys_days daysOf(std::uint64_t date) {
  return sys_days{year{static_cast<int>(date >> 16 & 0xffff)} / month{static_cast<unsigned>(date >> 8 & 0xff)} /
                  day{static_cast<unsigned>(date & 0xff)}};
}

milliseconds msOfDay(std::uint64_t tod) {
  return hours{tod >> 32} + minutes{tod >> 24 & 0xff} + seconds{tod >> 16 & 0xff} + milliseconds{tod & 0xffff};
}

// The baseline of addDT: to a time point, add, and back to the packed form.
void chronoAdd(DateAndTime const& dt, std::int64_t time, unsigned char* out) {
  const sys_time<milliseconds> t = daysOf(dt.words[1]) + msOfDay(dt.words[0]) + duration_cast<milliseconds>(microseconds{time});
  const sys_days d = floor<days>(t);
  const year_month_day ymd{d};
  const hh_mm_ss<milliseconds> hms{t - d};
  const std::uint64_t tod = static_cast<std::uint64_t>(hms.hours().count()) << 32 |
                            static_cast<std::uint64_t>(hms.minutes().count()) << 24 |
                            static_cast<std::uint64_t>(hms.seconds().count()) << 16 |
                            static_cast<std::uint64_t>(hms.subseconds().count());
  const std::uint64_t date = static_cast<std::uint64_t>(static_cast<int>(ymd.year())) << 16 |
                             static_cast<unsigned>(ymd.month()) << 8 | static_cast<unsigned>(ymd.day());
  std::memcpy(out, &tod, 8);
  std::memcpy(out + 8, &date, 8);
}

std::int64_t chronoSub(DateAndTime const& a, DateAndTime const& b) {
  const auto ta = daysOf(a.words[1]) + msOfDay(a.words[0]);
  const auto tb = daysOf(b.words[1]) + msOfDay(b.words[0]);
  return duration_cast<microseconds>(ta - tb).count();
}

void Context_addDT(benchmark::State& state) {
  TestContext context;
  const auto values = samples();
  unsigned char out[16];
  std::size_t i = 0;
  for (auto _ : state) {
    auto const& s = values[i++ % kValues];
    context.addDT(s.a.words, s.time, out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

void Chrono_addDT(benchmark::State& state) {
  const auto values = samples();
  unsigned char out[16];
  std::size_t i = 0;
  for (auto _ : state) {
    auto const& s = values[i++ % kValues];
    chronoAdd(s.a, s.time, out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

void Context_subDtDt(benchmark::State& state) {
  TestContext context;
  const auto values = samples();
  std::int64_t result = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    auto const& s = values[i++ % kValues];
    context.subDtDt(s.a.words, s.b.words, result);
    benchmark::DoNotOptimize(result);
  }
}

void Chrono_subDtDt(benchmark::State& state) {
  const auto values = samples();
  std::size_t i = 0;
  for (auto _ : state) {
    auto const& s = values[i++ % kValues];
    benchmark::DoNotOptimize(chronoSub(s.a, s.b));
  }
}

// What every program cycle reads once: the context's clock when nothing
// drives it, and the platform's clock it reads then.
void Context_getSystemTicks(benchmark::State& state) {
  TestContext context;
  for (auto _ : state) benchmark::DoNotOptimize(context.getSystemTicks());
}

void Platform_getSystemTicks(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Pt::System::Clock::getSystemTicks());
}

}  // namespace

BENCHMARK(Context_addDT);
BENCHMARK(Chrono_addDT);
BENCHMARK(Context_subDtDt);
BENCHMARK(Chrono_subDtDt);
BENCHMARK(Context_getSystemTicks);
BENCHMARK(Platform_getSystemTicks);

BENCHMARK_MAIN();
