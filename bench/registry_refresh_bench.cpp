// The refresh of every subscription source: 20 sources whose loopback fake
// holds each index reply 500 ms. The fetches run at once, so the refresh
// should take about one reply; the anchor is one fetch of one source from
// the same fake.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "plugins/registry/refresh.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/run_awaitable.hpp"
#include "support/smoke.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace registry = quarn_plugins::registry;
using namespace std::chrono_literals;

constexpr auto kReplyDelay = 500ms;

struct Setup {
  halvane_test::TempDir tmp;
  halvane_test::FakeUltoGateway gw;
  registry::PluginPaths paths = registry::PluginPaths::from_data_dir(tmp.data_dir());
  registry::Surroundings around;

  Setup() {
    halvane_test::ScriptedReply reply;
    reply.body = R"({"schema":1,"plugins":[]})";
    reply.delay_before_head = kReplyDelay;
    gw.set_default("/official/index.json", reply);
    around.environment = quarn_platform::Environment::of(
        {{"QUARN_OFFICIAL_PLUGINS_URL", gw.base_url() + "/official/index.json"}});
    around.client.environment = quarn_platform::Environment::of({});
    // The official source and 19 added ones: the most a list holds.
    for (int i = 0; i < 19; ++i) {
      const std::string path = "/s" + std::to_string(i) + "/index.json";
      gw.set_default(path, reply);
      if (!registry::add_source(paths, "", gw.base_url() + path, around)) std::abort();
    }
  }
};

void BM_RefreshTwentySources(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    auto list = halvane_test::run_awaitable(registry::refresh_all(s.paths, true, s.around));
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_RefreshTwentySources)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(halvane_bench::iterations(3));

void BM_FetchOneSource(benchmark::State& state) {
  Setup s;
  const registry::Source one = registry::load_sources(s.paths, s.around).at(1);
  for (auto _ : state) {
    auto got = halvane_test::run_awaitable(registry::fetch_index(one, s.paths, s.around));
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_FetchOneSource)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(halvane_bench::iterations(3));

}  // namespace

BENCHMARK_MAIN();
