// Shift resolution as the collection tick does it: once per enabled
// equipment, 500 equipments, with the two default shifts under
// Asia/Shanghai. The time stamps walk through two days in 7-minute steps, so
// both shifts and both dates of the night shift are hit.
//
// The reference is the conversion each call cannot avoid: 500 calls of
// `quarn_core::local_time_of` over the same time stamps. `ratio` is the
// resolution's time over the reference's, both measured in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "core/clock.hpp"
#include "core/oee/shift.hpp"
#include "history/oee_store/shift_slot.hpp"
#include "support/fastest.hpp"

namespace {

constexpr int kEquipments = 500;
// 2024-03-11 00:00 in Shanghai.
constexpr std::int64_t kStartMs = 1'710'086'400'000;
constexpr std::int64_t kStepMs = 7 * 60'000;

std::vector<std::int64_t> stamps() {
  std::vector<std::int64_t> out;
  for (int i = 0; i < kEquipments; ++i) out.push_back(kStartMs + i * kStepMs);
  return out;
}

void set_zone() {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
}

std::int64_t reference_pass(const std::vector<std::int64_t>& ts) {
  std::int64_t sum = 0;
  for (const std::int64_t t : ts) sum += quarn_core::local_time_of(t).minute;
  return sum;
}

std::int64_t resolve_pass(const std::vector<std::int64_t>& ts,
                          const std::vector<quarn_core::oee::ShiftDef>& shifts) {
  std::int64_t sum = 0;
  for (const std::int64_t t : ts) sum += quarn_history::oee_store::resolve_shift(t, shifts).ends_at_ms;
  return sum;
}

void BM_ResolveShift500(benchmark::State& state) {
  set_zone();
  const auto ts = stamps();
  const auto shifts = quarn_core::oee::default_shifts();
  const double reference_ns = halvane_bench::fastest_ns([&] { return reference_pass(ts); }, 20);
  const double best_ns = halvane_bench::best_of_loop(state, [&] { return resolve_pass(ts, shifts); });
  state.counters["reference_us"] = reference_ns / 1000.0;
  state.counters["ratio"] = best_ns / reference_ns;
}
BENCHMARK(BM_ResolveShift500)->Unit(benchmark::kMicrosecond);

void BM_LocalTimeOf500(benchmark::State& state) {
  set_zone();
  const auto ts = stamps();
  for (auto _ : state) benchmark::DoNotOptimize(reference_pass(ts));
}
BENCHMARK(BM_LocalTimeOf500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
