// The live-update path of one 500-point screen with full trend rings.
//
// BM_BroadcastWithStalledReader: what one pass pays to publish the snapshot
// to 100 open sessions when one of them stopped reading long ago. Its
// reference is the same publish with every session caught up; `ratio` near 1
// means a stalled page costs the pass nothing.
//
// BM_SessionsSendOneSnapshot: what 100 sessions pay, together, to turn one
// published snapshot into their socket text with the shared frame (one copy
// into the channel, one encoding, a text copy per session). Its reference is
// a deep copy and an encoding per session; `ratio` is shared over per-session.
// Both times are best-of, measured in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "collect/realtime/screen_live.hpp"
#include "collect/realtime/trend_ring.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/live_channel.hpp"
#include "server/runtime/screen_subscription.hpp"
#include "support/smoke.hpp"

namespace {

namespace rt = quarn_collect::realtime;
using halvane::runtime::LiveFrame;
using halvane::runtime::LiveReceiver;

const std::size_t kPoints = halvane_bench::sized<std::size_t>(500, 50);
constexpr std::size_t kSessions = 100;

rt::ScreenLive snapshot() {
  rt::ScreenLive live;
  live.timestamp = "2024-05-06 07:08:09";
  live.tick = 1;
  live.comm = {.mode = "channels", .label = "在线", .online = true, .detail = "2 个通道"};
  for (std::size_t i = 0; i < kPoints; ++i) {
    rt::LivePoint p;
    p.id = "unit-" + std::to_string(i % 40) + "-p" + std::to_string(i);
    p.label = "工艺测点 " + std::to_string(i);
    p.value = rt::PointValue(static_cast<double>(i) * 0.25);
    p.unit = "℃";
    p.sp = 50.0;
    p.lo = 10.0;
    p.hi = 90.0;
    p.delta = static_cast<double>(i) * 0.25 - 50.0;
    p.tag = "Line1.Unit" + std::to_string(i % 40) + ".PV" + std::to_string(i);
    p.source = "plc-1";
    p.quality = rt::PointQuality::good;
    p.updated_at = "07:08:09";
    live.trends[p.id].assign(rt::TrendRing::kCapacity, {"07:08:09", 1.0});
    live.points.emplace(p.id, std::move(p));
  }
  for (std::size_t u = 0; u < 40; ++u) {
    const std::string id = "unit-" + std::to_string(u);
    live.units.emplace(
        id,
        rt::LiveUnit{.id = id, .status = "run", .has_alarm = false, .phase = "", .verdict = ""});
  }
  return live;
}

template <class F>
double best_ns(F&& f, int runs) {
  double best = 1e300;
  for (int i = 0; i < halvane_bench::runs(runs); ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  return best;
}

void drain(std::vector<LiveReceiver>& receivers, std::size_t from) {
  for (std::size_t i = from; i < receivers.size(); ++i)
    while (receivers[i].try_recv()) {
    }
}

void BM_BroadcastWithStalledReader(benchmark::State& state) {
  const rt::ScreenLive live = snapshot();
  halvane::runtime::CollectRuntime runtime;
  std::vector<LiveReceiver> receivers;
  {
    auto channels = runtime.live.lock();
    auto& sender = (*channels)["s1"];
    for (std::size_t i = 0; i < kSessions; ++i) receivers.push_back(sender.subscribe());
  }
  auto publish = [&] { halvane::runtime::broadcast_changes(runtime, "s1", live); };
  // Reference: every session caught up before each publish, the channel full
  // already, so that each publish also lets go of the oldest snapshot held.
  for (std::size_t i = 0; i < halvane::runtime::kLiveCapacity; ++i) publish();
  double reference = 1e300;
  for (int i = 0; i < halvane_bench::runs(200); ++i) {
    drain(receivers, 0);
    reference = std::min(reference, best_ns(publish, 1));
  }
  // Receiver 0 never reads again: from the 17th publish on it is lagging.
  for (int i = 0; i < 20; ++i) publish();
  double best = 1e300;
  for (auto _ : state) {
    drain(receivers, 1);
    best = std::min(best, best_ns(publish, 1));
  }
  state.counters["reference_us"] = reference / 1e3;
  state.counters["ratio"] = best / reference;
}
BENCHMARK(BM_BroadcastWithStalledReader)->Unit(benchmark::kMicrosecond);

void BM_SessionsSendOneSnapshot(benchmark::State& state) {
  const rt::ScreenLive live = snapshot();
  std::size_t bytes = 0;
  auto per_session = [&] {
    for (std::size_t i = 0; i < kSessions; ++i) {
      const rt::ScreenLive copy = live;
      std::string text;
      rt::append_live(text, copy);
      bytes = text.size();
      benchmark::DoNotOptimize(text.data());
    }
  };
  auto shared = [&] {
    const auto frame = std::make_shared<const LiveFrame>(live);
    for (std::size_t i = 0; i < kSessions; ++i) {
      std::string text = frame->text();  // what a send takes
      benchmark::DoNotOptimize(text.data());
    }
  };
  const double reference = best_ns(per_session, 3);
  double best = 1e300;
  for (auto _ : state) best = std::min(best, best_ns(shared, 1));
  state.counters["reference_ms"] = reference / 1e6;
  state.counters["ratio"] = best / reference;
  state.counters["bytes_per_message"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SessionsSendOneSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
