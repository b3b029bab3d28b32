// The multi-channel mode's per-screen work of one collection tick on a
// 2,300-point screen with full trend rings: every tag answered by the gateway
// and plugin samples (one in ten of bad quality, every 50th numeric value
// above its limit, every 100th tag calculated), without and with a simulator
// channel serving one tag in five.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "collect/realtime/realtime_store.hpp"
#include "screen_fixture.hpp"

namespace {

namespace rt = quarn_collect::realtime;
using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;
using quarn_core::screen::PointWithOwnerRef;
using SimTags = std::set<std::string, std::less<>>;

struct TickInput {
  rt::UltoSamples external;
  rt::UltoSamples calc;
  SimTags sim;
};

TickInput tick_input(const quarn_core::screen::Screen& screen, bool with_sim) {
  TickInput in;
  std::size_t i = 0;
  std::size_t limited = 0;
  screen.visit_points([&](const PointWithOwnerRef& e) {
    ++i;
    const std::string& tag = *e.point.tag;
    std::optional<PointValue> v = e.point.value;
    if (v && v->is_number() && e.point.hi && ++limited % 50 == 0) v = PointValue(*e.point.hi + 1.0);
    const PointQuality q = i % 10 == 3 ? PointQuality::bad : PointQuality::good;
    const rt::UltoSample s{.tag = tag, .time = "08:00:00", .value = v, .quality = q};
    in.external.insert_or_assign(tag, s);
    if (i % 100 == 0) in.calc.insert_or_assign(tag, s);
    if (with_sim && i % 5 == 1) in.sim.insert(tag);
  });
  return in;
}

void run_build(benchmark::State& state, bool with_sim) {
  const auto screen = screen_bench::bench_screen();
  const TickInput in = tick_input(screen, with_sim);
  const rt::CommStatus comm{
      .mode = "multi", .label = "多通道", .online = true, .detail = "通道在线"};
  rt::RealtimeStore store;
  store.upsert_external_samples(in.external, "modbus");
  for (std::size_t i = 0; i < rt::TrendRing::kCapacity; ++i)
    (void)store.apply_multi_channel_poll(screen, store.latest(), in.calc, in.sim, comm);
  std::size_t alarms = 0;
  for (auto _ : state) {
    auto live = store.apply_multi_channel_poll(screen, store.latest(), in.calc, in.sim, comm);
    alarms = live.alarms.size();
    benchmark::DoNotOptimize(live);
  }
  state.counters["alarms"] = static_cast<double>(alarms);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2300));
}

void BM_ApplyMultiChannelPoll(benchmark::State& state) { run_build(state, false); }
BENCHMARK(BM_ApplyMultiChannelPoll)->Unit(benchmark::kMicrosecond);

void BM_ApplyMultiChannelPollWithSimulator(benchmark::State& state) { run_build(state, true); }
BENCHMARK(BM_ApplyMultiChannelPollWithSimulator)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
