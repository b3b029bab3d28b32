// The simulation mode's share of one collection tick for a 2,300-point
// screen: the simulator step alone, and the whole snapshot build with and
// without calculated tags, every ring already full.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "collect/realtime/realtime_store.hpp"
#include "collect/sim/screen_sim_state.hpp"
#include "screen_fixture.hpp"

namespace {

namespace rt = quarn_collect::realtime;
using quarn_collect::sim::ScreenSimState;
using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;
using quarn_core::screen::PointWithOwnerRef;

// One simulator lives through the whole run, so each timed step continues from the state the
// previous one left.
void BM_SimStep(benchmark::State& state) {
  const auto screen = screen_bench::bench_screen();
  const auto& clock = quarn_core::system_clock();
  ScreenSimState sim = ScreenSimState::create(screen, clock);
  // Runs as many steps as a ring has room for before timing starts, so the loop measures the
  // steady state and not the filling.
  for (std::size_t i = 0; i < rt::TrendRing::kCapacity; ++i) sim.step(screen, clock);
  for (auto _ : state) {
    sim.step(screen, clock);
    benchmark::DoNotOptimize(sim.tick());
  }
}
BENCHMARK(BM_SimStep)->Unit(benchmark::kMicrosecond);

// Calculated samples for one point in `every` (0: none).
rt::UltoSamples calc_samples(const quarn_core::screen::Screen& screen, std::size_t every) {
  // Keyed by tag, so a repeated tag would keep its last sample; the fixture's tags are distinct.
  rt::UltoSamples out;
  // Also keeps the modulus below from dividing by zero.
  if (every == 0) return out;
  std::size_t i = 0;
  screen.visit_points([&](const PointWithOwnerRef& e) {
    // The index advances for untagged points too, so the spacing follows the visit order. With
    // every = 5, points 0, 5, 10 and so on are taken: 460 samples from 2,300 points.
    if (i++ % every != 0 || !e.point.tag) return;
    out.insert_or_assign(*e.point.tag, rt::UltoSample{.tag = *e.point.tag,
                                                      .time = "08:00:00",
                                                      .value = PointValue(42.0),
                                                      .quality = PointQuality::good});
  });
  return out;
}

// The argument is the spacing handed to calc_samples; the samples are built once and passed
// unchanged to every poll.
void BM_PollSim(benchmark::State& state) {
  const auto screen = screen_bench::bench_screen();
  const auto calc = calc_samples(screen, static_cast<std::size_t>(state.range(0)));
  rt::RealtimeStore store;
  for (std::size_t i = 0; i < rt::TrendRing::kCapacity; ++i) (void)store.poll_sim(screen, calc);
  std::size_t alarms = 0;
  for (auto _ : state) {
    auto live = store.poll_sim(screen, calc);
    // Overwritten on each pass, so the counter reports the last poll's alarms, not a sum.
    alarms = live.alarms.size();
    benchmark::DoNotOptimize(live);
  }
  state.counters["calc"] = static_cast<double>(calc.size());
  state.counters["alarms"] = static_cast<double>(alarms);
}
BENCHMARK(BM_PollSim)->Arg(0)->Arg(5)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
