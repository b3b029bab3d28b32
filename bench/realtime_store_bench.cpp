// The realtime store's share of one collection tick: storing a gateway read
// of 2,000 tags and a channel read of as many, the limit check of every point
// of a 2,300-point screen, one trend point per numeric point into full rings,
// and the alarm step's take-out and put-back of that screen's snapshot.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <vector>

#include "collect/realtime/limit_text.hpp"
#include "collect/realtime/realtime_store.hpp"
#include "screen_fixture.hpp"

namespace {

namespace rt = quarn_collect::realtime;
using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;
using quarn_core::screen::PointWithOwnerRef;

constexpr std::size_t kTags = 2000;

std::vector<std::string> tag_names() {
  std::vector<std::string> names;
  names.reserve(kTags);
  for (std::size_t i = 0; i < kTags; ++i)
    names.push_back(fmt::format("Line{}.Unit{}.PV{}", i % 7, i % 40, i));
  return names;
}

rt::UltoSamples samples_of(const std::vector<std::string>& names) {
  rt::UltoSamples out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    rt::UltoSample s{
        .tag = names[i], .time = "08:00:00", .value = std::nullopt, .quality = PointQuality::good};
    if (i % 3 == 0) {
      s.value = PointValue("运行");
    } else {
      s.value = PointValue(static_cast<double>(i) * 0.5);
    }
    out.emplace(names[i], std::move(s));
  }
  return out;
}

// Every requested name but one in ten answered.
void BM_RecordUltoSamples(benchmark::State& state) {
  const auto names = tag_names();
  auto reply = samples_of(names);
  for (std::size_t i = 0; i < names.size(); i += 10) reply.erase(names[i]);
  const quarn_collect::driver::DriverResult<rt::UltoSamples> result = std::move(reply);
  rt::RealtimeStore store;
  store.record_ulto_samples(names, result);  // the steady state: every name known
  for (auto _ : state) {
    store.record_ulto_samples(names, result);
    benchmark::DoNotOptimize(store.latest().size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
}
BENCHMARK(BM_RecordUltoSamples)->Unit(benchmark::kMicrosecond);

// Includes the copy of the read result that is handed over.
void BM_UpsertExternalSamples(benchmark::State& state) {
  const auto samples = samples_of(tag_names());
  rt::RealtimeStore store;
  store.upsert_external_samples(samples, "plc-1");
  for (auto _ : state) {
    store.upsert_external_samples(samples, "plc-1");
    benchmark::DoNotOptimize(store.sources().size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples.size()));
}
BENCHMARK(BM_UpsertExternalSamples)->Unit(benchmark::kMicrosecond);

// Each point's defined value pushed 5 % above it, so limited points alarm.
void BM_LimitTextScreen(benchmark::State& state) {
  const auto screen = screen_bench::bench_screen();
  std::size_t alarms = 0;
  for (auto _ : state) {
    alarms = 0;
    screen.visit_points([&](const PointWithOwnerRef& e) {
      std::optional<PointValue> v = e.point.value;
      if (v && v->is_number()) v = PointValue(v->as_number() * 1.05 + 60.0);
      if (auto alarm = rt::limit_text(e, v)) ++alarms;
    });
    benchmark::DoNotOptimize(alarms);
  }
  state.counters["alarms"] = static_cast<double>(alarms);
}
BENCHMARK(BM_LimitTextScreen)->Unit(benchmark::kMicrosecond);

// Rings already full, so every append drops the oldest; then the snapshot's lists.
void BM_TrendAppendAndList(benchmark::State& state) {
  const auto screen = screen_bench::bench_screen();
  rt::RealtimeStore store;
  const auto tick = [&] {
    rt::ScreenTrends& trends = store.screen_trends(screen.id);
    screen.visit_points([&](const PointWithOwnerRef& e) {
      if (e.point.value && e.point.value->is_number()) {
        rt::append_trend(trends, e.point.id, "08:00:00", e.point.value->as_number());
      }
    });
    return rt::trend_lists(trends);
  };
  for (std::size_t i = 0; i < rt::TrendRing::kCapacity; ++i) (void)tick();
  for (auto _ : state) {
    auto lists = tick();
    benchmark::DoNotOptimize(lists);
  }
}
BENCHMARK(BM_TrendAppendAndList)->Unit(benchmark::kMicrosecond);

// A 2,300-point snapshot with full trends, out and back in under one tick.
void BM_SnapshotTakeAndReplace(benchmark::State& state) {
  const auto screen = screen_bench::bench_screen();
  rt::ScreenLive live;
  live.tick = 1;
  screen.visit_points([&](const PointWithOwnerRef& e) {
    rt::LivePoint p;
    p.id = e.point.id;
    p.label = e.point.label;
    p.value = e.point.value;
    p.unit = e.point.unit;
    p.tag = e.point.tag.value_or("");
    p.source = "ulto";
    p.quality = PointQuality::good;
    p.updated_at = "08:00:00";
    live.points.insert_or_assign(p.id, p);
    if (e.point.value && e.point.value->is_number()) {
      live.trends[e.point.id].assign(rt::TrendRing::kCapacity, {"08:00:00", 1.0});
    }
  });
  rt::RealtimeStore store;
  store.replace_snapshot(screen.id, live);
  for (auto _ : state) {
    auto copy = store.latest_snapshot(screen.id);
    store.replace_snapshot(screen.id, std::move(*copy));
  }
}
BENCHMARK(BM_SnapshotTakeAndReplace)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
