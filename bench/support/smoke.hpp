#pragma once
// The test run's smoke mode. CTest runs every benchmark program with
// HALVANE_BENCH_SMOKE=1 to prove that each benchmark still runs, nothing more:
// every family runs once, at its smallest argument, over small data. Figures
// come from scripts/bench.sh or a direct run, where the variable is unset and
// every size, argument list and count below is the full one.
//
//   BENCHMARK(BM_Load)->Apply(halvane_bench::args<1000, 100000>);   // smoke: 1000
//   BENCHMARK(BM_Grid)->Apply(halvane_bench::args<Row{50, 200}, Row{10, 2000}>);
//   BENCHMARK(BM_Apply)->Iterations(halvane_bench::iterations(9));   // smoke: 1
//   for (int i = 0; i < halvane_bench::runs(3); ++i) time_reference();  // smoke: 1
//   const std::size_t rows = halvane_bench::sized(20'000, 200);

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>

namespace halvane_bench {

inline bool smoke() {
  static const bool on = [] {
    const char* v = std::getenv("HALVANE_BENCH_SMOKE");
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
  }();
  return on;
}

// `full` in a measured run, `small` in the smoke run.
template <class T>
T sized(T full, std::type_identity_t<T> small) {
  return smoke() ? small : full;
}

// An explicit iteration count: one in the smoke run.
inline benchmark::IterationCount iterations(benchmark::IterationCount n) { return smoke() ? 1 : n; }

// How many times a reference is timed: once in the smoke run.
inline int runs(int n) { return smoke() ? 1 : n; }

// One argument row of a family with two arguments; its size is their product.
struct Row {
  std::int64_t a;
  std::int64_t b;
};

namespace smoke_detail {
inline void add(benchmark::internal::Benchmark* b, std::int64_t a) { b->Arg(a); }
inline void add(benchmark::internal::Benchmark* b, Row r) { b->Args({r.a, r.b}); }
inline std::int64_t size(std::int64_t a) { return a; }
inline std::int64_t size(Row r) { return r.a * r.b; }
}  // namespace smoke_detail

// A family's argument list for Apply: every argument in a measured run, the
// smallest alone in the smoke run.
template <auto First, auto... Rest>
void args(benchmark::internal::Benchmark* b) {
  using smoke_detail::add;
  using smoke_detail::size;
  if (!smoke()) {
    add(b, First);
    (add(b, Rest), ...);
    return;
  }
  std::common_type_t<decltype(First), decltype(Rest)...> least = First;
  ((size(Rest) < size(least) ? void(least = Rest) : void()), ...);
  add(b, least);
}

}  // namespace halvane_bench
