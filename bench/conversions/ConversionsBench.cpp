// formatInt, parseInt, formatFloat and parseFloat against the standard
// library's conversions on the same inputs. Compare each Context_ benchmark
// with the baselines of the same group.
#include <kivo/vm/Context.h>

#include "TestContext.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using kivo::vm::testing::TestContext;

constexpr std::size_t kValues = 1024;

// Integers of every length, as PLC counters and set points spread.
template <class T>
std::vector<T> integers() {
  std::mt19937_64 random(1);
  std::vector<T> values(kValues);
  for (auto& v : values) {
    const auto bits = static_cast<std::uint64_t>(random()) >> (random() % 64);
    v = static_cast<T>(random() % 2 ? bits : 0 - bits);
  }
  return values;
}

// Measurement values of assorted magnitudes.
std::vector<double> doubles() {
  std::mt19937_64 random(2);
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  std::vector<double> values(kValues);
  for (auto& v : values) v = mantissa(random) * std::pow(10.0, static_cast<int>(random() % 13) - 6);
  return values;
}

template <class T>
std::vector<std::string> integerTexts() {
  std::vector<std::string> texts;
  for (T v : integers<T>()) texts.push_back(std::to_string(v));
  return texts;
}

// Texts as operators type them: fixed point with a few fraction digits, some
// with an exponent.
std::vector<std::string> floatTexts() {
  std::mt19937_64 random(3);
  std::vector<std::string> texts;
  char text[64];
  for (double v : doubles()) {
    if (random() % 4 == 0)
      std::snprintf(text, sizeof text, "%.6e", v);
    else
      std::snprintf(text, sizeof text, "%.*f", static_cast<int>(random() % 7), v);
    texts.emplace_back(text);
  }
  return texts;
}

template <class T>
void Context_formatInt(benchmark::State& state) {
  TestContext context;
  const auto values = integers<T>();
  char out[32];
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(context.formatInt(out, values[i++ % kValues]));
    benchmark::ClobberMemory();
  }
}

template <class T>
void Std_toChars_int(benchmark::State& state) {
  const auto values = integers<T>();
  char out[32];
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::to_chars(out, out + sizeof out, values[i++ % kValues]).ptr);
    benchmark::ClobberMemory();
  }
}

template <class T>
void Context_parseInt(benchmark::State& state) {
  TestContext context;
  const auto texts = integerTexts<T>();
  T value{};
  std::size_t i = 0;
  for (auto _ : state) {
    auto const& text = texts[i++ % kValues];
    benchmark::DoNotOptimize(context.parseInt(text.data(), text.data() + text.size(), value));
    benchmark::DoNotOptimize(value);
  }
}

template <class T>
void Std_fromChars_int(benchmark::State& state) {
  const auto texts = integerTexts<T>();
  T value{};
  std::size_t i = 0;
  for (auto _ : state) {
    auto const& text = texts[i++ % kValues];
    benchmark::DoNotOptimize(std::from_chars(text.data(), text.data() + text.size(), value).ptr);
    benchmark::DoNotOptimize(value);
  }
}

void Context_formatFloat(benchmark::State& state) {
  TestContext context;
  const auto values = doubles();
  char out[400];
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(context.formatFloat(out, values[i++ % kValues]));
    benchmark::ClobberMemory();
  }
}

void Snprintf_15g(benchmark::State& state) {
  const auto values = doubles();
  char out[400];
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(out, sizeof out, "%.15g", values[i++ % kValues]));
    benchmark::ClobberMemory();
  }
}

void Std_toChars_precision15(benchmark::State& state) {
  const auto values = doubles();
  char out[400];
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        std::to_chars(out, out + sizeof out, values[i++ % kValues], std::chars_format::general, 15).ptr);
    benchmark::ClobberMemory();
  }
}

void Context_parseFloat(benchmark::State& state) {
  TestContext context;
  const auto texts = floatTexts();
  double value = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    auto const& text = texts[i++ % kValues];
    benchmark::DoNotOptimize(context.parseFloat(text.data(), text.data() + text.size(), value));
    benchmark::DoNotOptimize(value);
  }
}

void Strtod(benchmark::State& state) {
  const auto texts = floatTexts();
  char* end = nullptr;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::strtod(texts[i++ % kValues].c_str(), &end));
    benchmark::DoNotOptimize(end);
  }
}

void Std_fromChars_double(benchmark::State& state) {
  const auto texts = floatTexts();
  double value = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    auto const& text = texts[i++ % kValues];
    benchmark::DoNotOptimize(std::from_chars(text.data(), text.data() + text.size(), value).ptr);
    benchmark::DoNotOptimize(value);
  }
}

}  // namespace

BENCHMARK_TEMPLATE(Context_formatInt, int);
BENCHMARK_TEMPLATE(Std_toChars_int, int);
BENCHMARK_TEMPLATE(Context_formatInt, std::int64_t);
BENCHMARK_TEMPLATE(Std_toChars_int, std::int64_t);
BENCHMARK_TEMPLATE(Context_parseInt, int);
BENCHMARK_TEMPLATE(Std_fromChars_int, int);
BENCHMARK_TEMPLATE(Context_parseInt, std::int64_t);
BENCHMARK_TEMPLATE(Std_fromChars_int, std::int64_t);
BENCHMARK(Context_formatFloat);
BENCHMARK(Snprintf_15g);
BENCHMARK(Std_toChars_precision15);
BENCHMARK(Context_parseFloat);
BENCHMARK(Strtod);
BENCHMARK(Std_fromChars_double);

BENCHMARK_MAIN();
