// Stored change plans: a save_screen plan whose screen fills most of the 2 MiB
// body limit and an upsert_tags plan of 5,000 tags, encoded to their one-line
// file text and read back, next to nlohmann-json parsing the same bytes into
// its own tree. The plan store writes one such line per executable preview and
// reads every one back at start-up. "allocs" counts operator new calls per
// plan; "x_nlohmann" is the read time over nlohmann's parse, measured in the
// same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "screen_fixture.hpp"
#include "server/plans/persisted_plan.hpp"
#include "support/alloc_counter.hpp"
#include "support/fastest.hpp"
#include "support/smoke.hpp"

namespace {

namespace mp = halvane::plans;
using halvane_bench::fastest_ns;

const std::size_t kBodyLimit = halvane_bench::sized<std::size_t>(2 * 1024 * 1024, 256 * 1024);
const std::size_t kTags = halvane_bench::sized<std::size_t>(5000, 200);

// The fixture screen grown by copies of its units until the plan line is just
// under the body limit.
mp::PersistedPlan screen_plan() {
  const quarn_core::screen::Screen base = screen_bench::bench_screen();
  auto with_copies = [&](std::size_t copies) {
    mp::SaveScreen save{base, true};
    for (std::size_t c = 0; c < copies; ++c) {
      quarn_core::screen::Unit u = base.units[c % base.units.size()];
      u.id += "-c" + std::to_string(c);
      save.screen.units.push_back(std::move(u));
    }
    return mp::PersistedPlan{"plan-120000-0001", "save_screen", 1'767'225'600'000, save};
  };
  auto size_of = [](const mp::PersistedPlan& p) { return mp::encode_persisted_plan(p)->size(); };
  const std::size_t bare = size_of(with_copies(0));
  const std::size_t per_unit = size_of(with_copies(10)) - bare;
  std::size_t copies = (kBodyLimit - bare) * 10 / per_unit;
  while (copies > 0 && size_of(with_copies(copies)) > kBodyLimit) copies -= 5;
  return with_copies(copies);
}

mp::PersistedPlan tags_plan() {
  mp::UpsertTags up;
  for (std::size_t i = 0; i < kTags; ++i) {
    quarn_core::tag_table::TagDef t;
    t.name = "Line" + std::to_string(i % 9) + "_AI" + std::to_string(i);
    t.desc = i % 3 == 0 ? "出口压力" : "outlet pressure";
    t.unit = i % 2 ? "MPa" : "℃";
    if (i % 2) t.lo = -10.5 + static_cast<double>(i);
    if (i % 3) t.hi = 1e3 + static_cast<double>(i) * 0.25;
    if (i % 4) t.decimals = static_cast<std::uint8_t>(i % 6);
    t.channel_id = "ch" + std::to_string(i % 12);
    t.address = "4" + std::to_string(1000 + i);
    if (i % 5 == 0) t.initial_value = quarn_core::screen::PointValue(1.5);
    up.tags.push_back(std::move(t));
  }
  return {"plan-120000-0002", "upsert_tags", 1'767'225'600'000, std::move(up)};
}

const mp::PersistedPlan& plan_of(std::int64_t which) {
  static const mp::PersistedPlan screen = screen_plan();
  static const mp::PersistedPlan tags = tags_plan();
  return which == 0 ? screen : tags;
}

const std::string& line_of(std::int64_t which) {
  static const std::string screen = mp::encode_persisted_plan(plan_of(0)).value();
  static const std::string tags = mp::encode_persisted_plan(plan_of(1)).value();
  return which == 0 ? screen : tags;
}

template <class Fn>
void run_counted(benchmark::State& state, std::size_t bytes, Fn&& fn) {
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const auto before = halvane_bench::allocation_count();
    fn();
    allocs += halvane_bench::allocation_count() - before;
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["bytes"] = static_cast<double>(bytes);
  if (const auto* save = std::get_if<mp::SaveScreen>(&plan_of(state.range(0)).action)) {
    state.counters["units"] = static_cast<double>(save->screen.units.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Arg 0: the save_screen plan; 1: the upsert_tags plan.
void BM_PlanEncode(benchmark::State& state) {
  const mp::PersistedPlan& plan = plan_of(state.range(0));
  run_counted(state, line_of(state.range(0)).size(), [&] {
    auto line = mp::encode_persisted_plan(plan);
    benchmark::DoNotOptimize(line);
  });
}
BENCHMARK(BM_PlanEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PlanRead(benchmark::State& state) {
  const std::string& line = line_of(state.range(0));
  const double reference_ns = fastest_ns(
      [&] {
        auto j = nlohmann::json::parse(line);
        return j.size();
      },
      5);
  double best_ns = 1e300;
  run_counted(state, line.size(), [&] {
    const auto t0 = std::chrono::steady_clock::now();
    auto plan = mp::read_persisted_plan(line);
    benchmark::DoNotOptimize(plan);
    const auto t1 = std::chrono::steady_clock::now();
    best_ns = std::min(best_ns, std::chrono::duration<double, std::nano>(t1 - t0).count());
    if (!plan) std::abort();
  });
  state.counters["x_nlohmann"] = best_ns / reference_ns;
}
BENCHMARK(BM_PlanRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& line = line_of(state.range(0));
  run_counted(state, line.size(), [&] {
    auto j = nlohmann::json::parse(line);
    benchmark::DoNotOptimize(j);
  });
}
BENCHMARK(BM_NlohmannParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
