// TransferFunc::y per sample against a direct-form IIR filter of the same
// order running the backward-difference coefficients of the same function.
#include <kivo/trans/TransferFunc.h>

#include "BackwardDifference.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace {

using kivo::trans::TransferFunc;
using kivo::trans::testing::backwardDifference;
using kivo::trans::testing::FixedDirectForm;

constexpr double kRate = 1000.0;
constexpr std::size_t kBlock = 1024;

const std::vector<double>& numerator(std::size_t count) {
  static const std::vector<std::vector<double>> lists{
      {1.0}, {1.0, 0.05}, {1.0, 0.05, 0.001}, {1.0, 0.05, 0.001, 0.00002}};
  return lists[count - 1];
}

const std::vector<double>& denominator(std::size_t order) {
  static const std::vector<std::vector<double>> lists{
      {1.0}, {1.0, 0.1}, {1.0, 0.2, 0.01}, {1.0, 0.3, 0.03, 0.001}};
  return lists[order];
}

const std::vector<double>& input() {
  static const std::vector<double> samples = [] {
    std::vector<double> v(kBlock);
    for (std::size_t k = 0; k < kBlock; ++k) v[k] = std::sin(0.01 * static_cast<double>(k)) + (k > 100 ? 1.0 : 0.0);
    return v;
  }();
  return samples;
}

template <std::size_t Order, std::size_t NumCount>
void transferFunc(benchmark::State& state) {
  const auto& num = numerator(NumCount);
  const auto& den = denominator(Order);
  TransferFunc f(num.data(), num.size(), den.data(), den.size());
  f.restart(kRate);
  const auto& x = input();
  for (auto _ : state) {
    for (double v : x) benchmark::DoNotOptimize(f.y(v));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

template <std::size_t Order, std::size_t NumCount>
void directForm(benchmark::State& state) {
  FixedDirectForm<NumCount, Order + 1> f(backwardDifference(numerator(NumCount), denominator(Order), kRate));
  const auto& x = input();
  for (auto _ : state) {
    for (double v : x) benchmark::DoNotOptimize(f.step(v));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

// The same filter behind a call per sample, its state in memory between
// calls, as TransferFunc::y is: separates the cost of the call boundary from
// the cost of the arithmetic.
template <std::size_t NB, std::size_t NA>
[[gnu::noinline]] double stepOutOfLine(FixedDirectForm<NB, NA>& f, double x) {
  return f.step(x);
}

template <std::size_t Order, std::size_t NumCount>
void directFormCall(benchmark::State& state) {
  FixedDirectForm<NumCount, Order + 1> f(backwardDifference(numerator(NumCount), denominator(Order), kRate));
  const auto& x = input();
  for (auto _ : state) {
    for (double v : x) benchmark::DoNotOptimize(stepOutOfLine(f, v));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

#define KIVO_TRANS_PAIR(order, num)                                                      \
  BENCHMARK(transferFunc<order, num>)->Name("TransferFunc/order" #order "/num" #num);    \
  BENCHMARK(directForm<order, num>)->Name("DirectForm/order" #order "/num" #num);        \
  BENCHMARK(directFormCall<order, num>)->Name("DirectFormCall/order" #order "/num" #num)

KIVO_TRANS_PAIR(1, 1);
KIVO_TRANS_PAIR(1, 2);
KIVO_TRANS_PAIR(1, 3);
KIVO_TRANS_PAIR(1, 4);
KIVO_TRANS_PAIR(2, 1);
KIVO_TRANS_PAIR(2, 2);
KIVO_TRANS_PAIR(2, 3);
KIVO_TRANS_PAIR(2, 4);
KIVO_TRANS_PAIR(3, 1);
KIVO_TRANS_PAIR(3, 2);
KIVO_TRANS_PAIR(3, 3);
KIVO_TRANS_PAIR(3, 4);

}  // namespace

BENCHMARK_MAIN();
