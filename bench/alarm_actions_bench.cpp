// The alarm operator actions and the default rules, each against the work it
// cannot avoid, measured in the same run:
// - `acknowledge_all` over 5,000 active alarms on a WAL file, against the
//   same 5,000 upserts stepped raw through one prepared statement of the
//   store's SQL, one per row;
// - the default rules seeded from 20,000 tags with limits and 50 screens of
//   200 points, against one point walk of the same screens that puts each
//   trimmed point tag into a hash map (the device lookup the seeding builds).
// `ratio` = action / reference.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "alarm/engine/rule_seeding.hpp"
#include "alarm_fixture.hpp"
#include "core/text/white_space.hpp"
#include "support/fastest.hpp"
#include "support/smoke.hpp"

namespace {

using namespace alarm_bench;
using Clock = std::chrono::steady_clock;
namespace qs = quarn_core::screen;

const std::size_t kAlarms = halvane_bench::sized<std::size_t>(5000, 200);
constexpr int kReferenceRuns = 3;

double elapsed_ns(Clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

void copy_db(const DbFile& from, const DbFile& to) {
  to.remove();
  std::filesystem::copy_file(from.path(), to.path());
}

void BM_AcknowledgeAll5000(benchmark::State& state) {
  const RuleSet set(kAlarms, 90.0);
  const auto& clock = quarn_core::system_clock();
  // 5,000 unacknowledged alarms, the file closed (and so checkpointed) once.
  DbFile raised("raised.sqlite");
  std::vector<UpsertRow> rows;
  {
    auto engine = open_engine(raised.path(), clock);
    must(engine->evaluate(set.rules, set.latest, set.tags, {}, kT0));
    auto acked = open_engine(raised.path(), clock);  // a second engine, over the same rows
    must(acked->acknowledge_all("值班员", "", kT0 + 1000));
    rows = upsert_rows(acked->active_alarms());
  }
  {
    // Back to unacknowledged for the copies below.
    RawDb raw(raised.path());
    raw.exec("UPDATE alarm_active SET acknowledged = 0, ack_by = '', ack_at = '', ack_note = ''");
  }
  DbFile work("work.sqlite");

  double reference_best = 1e300;
  for (int i = 0; i < kReferenceRuns; ++i) {
    copy_db(raised, work);
    RawDb raw(work.path());
    sqlite3_stmt* upsert = raw.prepare(as::kUpsertActiveSql);
    const auto t0 = Clock::now();
    raw_upserts(upsert, rows);
    reference_best = std::min(reference_best, elapsed_ns(t0));
  }

  double best = 1e300;
  for (auto _ : state) {
    state.PauseTiming();
    copy_db(raised, work);
    auto engine = open_engine(work.path(), clock);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const std::size_t n = must(engine->acknowledge_all("值班员", "", kT0 + 1000));
    best = std::min(best, elapsed_ns(t0));
    state.PauseTiming();
    if (n != kAlarms) state.SkipWithError("not every alarm acknowledged");
    engine.reset();
    state.ResumeTiming();
  }
  report_ratio(state, best, reference_best);
}
BENCHMARK(BM_AcknowledgeAll5000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(halvane_bench::iterations(5));

// 20,000 tags, every one with both limits; 50 screens of 20 units of 10
// points, showing half of the tags, with stray blanks around some point tags.
struct SeedProject {
  std::vector<TagDef> tags;
  std::vector<qs::Screen> screens;

  SeedProject() {
    const std::size_t kTags = halvane_bench::sized<std::size_t>(20'000, 400);
    const std::size_t kScreens = halvane_bench::sized<std::size_t>(50, 1);
    constexpr std::size_t kUnits = 20;
    constexpr std::size_t kPoints = 10;
    for (std::size_t i = 0; i < kTags; ++i) {
      TagDef t;
      t.name = fmt::format("Line{}.AI{:05}", i % 9, i);
      t.desc = i % 3 == 0 ? "" : fmt::format("{} 号测点", i);
      t.group = fmt::format("车间{}", i % 6);
      t.lo = 10.0 + static_cast<double>(i % 7);
      t.hi = 90.0 + static_cast<double>(i % 11);
      tags.push_back(std::move(t));
    }
    std::size_t next = 0;
    for (std::size_t s = 0; s < kScreens; ++s) {
      qs::Screen screen;
      screen.id = fmt::format("s{:02}", s);
      for (std::size_t u = 0; u < kUnits; ++u) {
        qs::Unit& unit = screen.units.emplace_back();
        unit.id = fmt::format("u{:02}", u);
        unit.name = fmt::format("{} 号设备", s * kUnits + u);
        for (std::size_t p = 0; p < kPoints; ++p) {
          qs::PointDef& point = unit.points.emplace_back();
          point.id = fmt::format("p{}", p);
          point.label = "测点";
          const std::string& name = tags[(next++ * 2) % kTags].name;
          point.tag = p % 4 == 0 ? " " + name + " " : name;
        }
      }
      screens.push_back(std::move(screen));
    }
  }
};

void BM_SeedRules20000Tags(benchmark::State& state) {
  const SeedProject project;
  const double reference_ns = halvane_bench::fastest_ns(
      [&] {
        std::unordered_map<std::string_view, std::size_t> lookup;
        std::size_t index = 0;
        for (const qs::Screen& s : project.screens) {
          s.visit_points([&](const qs::PointWithOwnerRef& e) {
            if (!e.point.tag) return;
            const std::string_view tag = quarn_core::text::trim(*e.point.tag);
            if (!tag.empty()) lookup.try_emplace(tag, index);
          });
          ++index;
        }
        return lookup.size();
      },
      kReferenceRuns);

  double best = 1e300;
  std::size_t made = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto rules =
        quarn_alarm::engine::seed_rules_from_tags_and_screens(project.tags, project.screens, {});
    best = std::min(best, elapsed_ns(t0));
    made = rules.size();
    benchmark::DoNotOptimize(rules);
  }
  state.counters["rules"] = static_cast<double>(made);
  report_ratio(state, best, reference_ns);
}
BENCHMARK(BM_SeedRules20000Tags)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
