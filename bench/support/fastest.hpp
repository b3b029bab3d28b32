#pragma once
// The fastest of a few timed calls, in nanoseconds: the reference side of a
// ratio measured within one benchmark run. The smoke run times one call.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "support/smoke.hpp"

namespace halvane_bench {

template <class F>
double fastest_ns(F&& f, int runs) {
  double best = 1e300;
  for (int i = 0; i < halvane_bench::runs(runs); ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f());
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  return best;
}

// The fastest iteration of a benchmark's own loop, in nanoseconds: the
// measured side of such a ratio.
template <class F>
double best_of_loop(benchmark::State& state, F&& f) {
  double best = 1e300;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f());
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  return best;
}

}  // namespace halvane_bench
