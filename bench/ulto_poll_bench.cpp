// The legacy gateway mode's per-screen work of one collection tick on a
// 2,300-point screen: gathering the screen's gateway tags, and building its
// snapshot from a read that answers every tag (rings already full, a few
// points above their limits, a few tags calculated), from a read that lacks
// one tag in ten, and from a failed read.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "collect/realtime/ulto_poll.hpp"
#include "screen_fixture.hpp"

namespace {

namespace rt = quarn_collect::realtime;
using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;
using quarn_core::screen::PointWithOwnerRef;

// The gateway's answer: each point's own value, every 50th numeric one pushed
// above its upper limit.
rt::UltoSamples gateway_reply(const quarn_core::screen::Screen& screen) {
  rt::UltoSamples out;
  std::size_t i = 0;
  screen.visit_points([&](const PointWithOwnerRef& e) {
    std::optional<PointValue> v = e.point.value;
    if (v && v->is_number() && e.point.hi && ++i % 50 == 0) v = PointValue(*e.point.hi + 1.0);
    out.insert_or_assign(
        *e.point.tag,
        rt::UltoSample{
            .tag = *e.point.tag, .time = "08:00:00", .value = v, .quality = PointQuality::good});
  });
  return out;
}

// Every 100th tag taken over by a calculated tag.
rt::UltoSamples calc_of(const rt::UltoSamples& reply) {
  rt::UltoSamples out;
  std::size_t i = 0;
  for (const auto& [tag, s] : reply) {
    if (i++ % 100 == 0) out.insert_or_assign(tag, s);
  }
  return out;
}

void run_poll(benchmark::State& state,
              const quarn_collect::driver::DriverResult<rt::UltoSamples>& read,
              const rt::UltoSamples& calc) {
  const auto screen = screen_bench::bench_screen();
  rt::RealtimeStore store;
  for (std::size_t i = 0; i < rt::TrendRing::kCapacity; ++i)
    (void)store.apply_ulto_poll(screen, "http://127.0.0.1:9", read, calc);
  std::size_t alarms = 0;
  for (auto _ : state) {
    auto live = store.apply_ulto_poll(screen, "http://127.0.0.1:9", read, calc);
    alarms = live.alarms.size();
    benchmark::DoNotOptimize(live);
  }
  state.counters["alarms"] = static_cast<double>(alarms);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2300));
}

void BM_ApplyUltoPollAllAnswered(benchmark::State& state) {
  const auto reply = gateway_reply(screen_bench::bench_screen());
  run_poll(state, reply, calc_of(reply));
}
BENCHMARK(BM_ApplyUltoPollAllAnswered)->Unit(benchmark::kMicrosecond);

void BM_ApplyUltoPollSomeMissing(benchmark::State& state) {
  auto reply = gateway_reply(screen_bench::bench_screen());
  std::size_t i = 0;
  for (auto it = reply.begin(); it != reply.end();) it = i++ % 10 == 0 ? reply.erase(it) : ++it;
  run_poll(state, reply, {});
}
BENCHMARK(BM_ApplyUltoPollSomeMissing)->Unit(benchmark::kMicrosecond);

void BM_ApplyUltoPollFailedRead(benchmark::State& state) {
  run_poll(state, std::unexpected(quarn_collect::driver::DriverError::Communication("timeout")),
           {});
}
BENCHMARK(BM_ApplyUltoPollFailedRead)->Unit(benchmark::kMicrosecond);

void BM_ScreenUltoTags(benchmark::State& state) {
  const auto screen = screen_bench::bench_screen();
  const rt::TagNameSet excluded{"unit-0_TAG_0", "unit-1_TAG_1"};
  for (auto _ : state) {
    auto tags = rt::screen_ulto_tags(screen, excluded);
    benchmark::DoNotOptimize(tags);
  }
}
BENCHMARK(BM_ScreenUltoTags)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
