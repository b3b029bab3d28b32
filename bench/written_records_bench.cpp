// Writers that run on every tick or every save: the compact live record of a
// large screen (500 points, 500 units, a full trend ring of 32 samples per
// point: 16,000 samples), encoded once per tick per subscribed screen, and the
// tag file of 10,000 tags. "bytes" is the output size, "allocs" the operator
// new calls per iteration.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "collect/realtime/screen_live.hpp"
#include "core/tag_table/tag_def.hpp"
#include "support/alloc_counter.hpp"

namespace {

namespace rt = quarn_collect::realtime;
namespace tt = quarn_core::tag_table;

// Times two text writers on input built once before the timed loop, so building it adds neither
// time nor counted allocations. Each benchmark reads the allocation counter once its input exists,
// encodes a new text on every iteration, then reports the last text's size and the mean
// allocations. These three sizes shape only the live record; the tag count is set in its own
// benchmark.
constexpr int kPoints = 500;
constexpr int kUnits = 500;
constexpr int kRing = 32;

rt::ScreenLive large_screen() {
  rt::ScreenLive live;
  live.timestamp = "2024-05-01 08:00:00";
  live.tick = 123456;
  live.comm = {"ulto", "网关在线", true, "已绑定 500 点，异常 3 点", kPoints, 3};
  for (int i = 0; i < kPoints; ++i) {
    const std::string id = "P" + std::to_string(i);
    const double v = 40.0 + i * 0.137;
    rt::LivePoint p;
    p.id = id;
    p.label = "出口压力" + std::to_string(i);
    p.value = rt::PointValue(v);
    p.unit = "MPa";
    p.sp = 45.5;
    p.lo = 10.0;
    p.hi = 90.0;
    // Repeats the 45.5 of `sp`, so change both together; P0 gets 40.0 - 45.5 = -5.5.
    p.delta = v - 45.5;
    p.tag = "L1." + id;
    p.source = "ulto";
    p.quality = rt::PointQuality::good;
    p.updated_at = "08:00:00";
    // Chosen by index, not by comparing the value with `hi`: P0, P50, up to P450, ten points in
    // all.
    if (i % 50 == 0) p.alarm = "high";
    live.points.emplace(id, std::move(p));
    rt::TrendWindow& ring = live.trends[id];
    for (int k = 0; k < kRing; ++k) {
      // Counting from 10 keeps the seconds two digits wide without padding: 07:59:10 to 07:59:41
      // over 32 samples.
      ring.push_back({"07:59:" + std::to_string(10 + k), v + k * 0.01});
    }
  }
  for (int i = 0; i < kUnits; ++i) {
    const std::string id = "U" + std::to_string(i);
    live.units.emplace(id, rt::LiveUnit{id, i % 7 == 0 ? "stop" : "run", i % 50 == 0, "", ""});
  }
  // The same step of 50 as above, so the ten alarms name exactly the points and units already
  // flagged.
  for (int i = 0; i < kPoints; i += 50) {
    live.alarms.push_back({"P" + std::to_string(i), "U" + std::to_string(i), "泵", "出口压力", 95.5,
                           "MPa", 90.0, "high", "泵出口压力偏高（当前 95.5MPa，上限 90）"});
  }
  return live;
}

void BM_ScreenLiveCompact(benchmark::State& state) {
  const rt::ScreenLive live = large_screen();
  std::size_t bytes = 0;
  const std::uint64_t before = halvane_bench::allocation_count();
  for (auto _ : state) {
    std::string text;  // a new shared text per tick
    // The text starts empty, so any growth of its buffer during the call counts in "allocs".
    rt::append_live(text, live);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // The average divides by the iterations: 3,000 calls over 100 iterations show as 30.
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(halvane_bench::allocation_count() - before),
                                                benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ScreenLiveCompact)->Unit(benchmark::kMicrosecond);

void BM_TagsDocument(benchmark::State& state) {
  std::vector<tt::TagDef> tags(10000);
  for (std::size_t i = 0; i < tags.size(); ++i) {
    tt::TagDef& t = tags[i];
    t.name = "L1.PT" + std::to_string(i);
    t.desc = "一号线出口压力 " + std::to_string(i);
    t.unit = "MPa";
    // Only even tags get limits, so the writer meets 5,000 tags with them and 5,000 without.
    if (i % 2 == 0) {
      t.lo = 0.0;
      t.hi = 1.6;
    }
    t.scale = 0.001;
    t.decimals = 2;
    t.channel_id = "gw1";
    t.device = "PLC-1";
    // Runs from 410000 to 419999, so every address is distinct and six characters long.
    t.address = "4" + std::to_string(10000 + i);
  }
  std::size_t bytes = 0;
  const std::uint64_t before = halvane_bench::allocation_count();
  for (auto _ : state) {
    auto text = tt::tags_document(tags);
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(halvane_bench::allocation_count() - before),
                                                benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_TagsDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
