// Whole collection passes over real project files and the real realtime
// store: the simulator pass over 1k, 10k and 100k bound tags on 20 screens
// (one in ten calculated), with the snapshot builders alone and a bare hash
// map write of the same names as references measured in the same run; one
// multi-channel pass over 50 screens of 100 points with two driver-plugin
// channels answering at once; and the calculated tags alone on that project.
//
// Counters: ns_per_tag for the pass, baseline_ns_per_tag for the hash map
// loop and x_baseline, their ratio; for the simulator pass also its steady
// allocations (per pass and per tag) and project-file loads per pass.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pass_project.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/runtime/calc_tags.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/alloc_counter.hpp"
#include "support/plugins/scripted_tools.hpp"
#include "support/smoke.hpp"

namespace {

using pass_bench::cpu_seconds;
using pass_bench::Project;
using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;
using quarn_core::screen::Screen;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;

std::vector<quarn_collect::realtime::ScreenLive> run_pass(const Project& p, bool scheduled) {
  return p.pass(scheduled);
}

// CPU nanoseconds per name of writing one value under each name into a hash
// map, measured for at least 50 ms.
double baseline_ns_per_tag(const std::vector<std::string>& names) {
  std::unordered_map<std::string, double> map;
  std::size_t rounds = 0;
  const double start = cpu_seconds();
  double now = start;
  do {
    for (std::size_t i = 0; i < names.size(); ++i) map[names[i]] = static_cast<double>(i + rounds);
    benchmark::DoNotOptimize(map);
    ++rounds;
    now = cpu_seconds();
  } while (now - start < 0.05);
  return (now - start) * 1e9 / static_cast<double>(rounds * names.size());
}

void report(benchmark::State& state, double cpu, std::size_t tags,
            const std::vector<std::string>& names) {
  const double per_tag = cpu * 1e9 / static_cast<double>(state.iterations() * tags);
  const double baseline = baseline_ns_per_tag(names);
  state.counters["ns_per_tag"] = per_tag;
  state.counters["baseline_ns_per_tag"] = baseline;
  state.counters["x_baseline"] = per_tag / baseline;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tags));
}

std::vector<std::string> names_of(const std::vector<TagDef>& tags) {
  std::vector<std::string> out;
  for (const TagDef& t : tags) out.push_back(t.name);
  return out;
}

void BM_SimulatorPass(benchmark::State& state) {
  const auto tags = static_cast<std::size_t>(state.range(0));
  const Project p(tags, 20);
  (void)run_pass(p, true);  // simulator state and trends made
  (void)run_pass(p, true);
  const std::uint64_t allocs = halvane_bench::allocation_count();
  const std::uint64_t loads = p.rt().files->loads();
  const double start = cpu_seconds();
  for (auto _ : state) benchmark::DoNotOptimize(run_pass(p, true));
  const double cpu = cpu_seconds() - start;
  const auto passes = static_cast<double>(state.iterations());
  // Steady state: what a pass allocates, and the project files it reads
  // (none while nothing changed on disk).
  state.counters["allocs_per_pass"] =
      static_cast<double>(halvane_bench::allocation_count() - allocs) / passes;
  state.counters["allocs_per_tag"] =
      state.counters["allocs_per_pass"] / static_cast<double>(tags);
  state.counters["file_loads_per_pass"] = static_cast<double>(p.rt().files->loads() - loads) / passes;
  report(state, cpu, tags, names_of(p.tags));
}
BENCHMARK(BM_SimulatorPass)
    ->Apply(halvane_bench::args<1000, 10000, 100000>)
    ->Unit(benchmark::kMillisecond);

// The snapshot builders of that pass alone: the share of the pass they take.
void BM_SimulatorBuildersOnly(benchmark::State& state) {
  const auto tags = static_cast<std::size_t>(state.range(0));
  const Project p(tags, 20);
  (void)run_pass(p, true);
  const quarn_collect::ulto::UltoSamples calc;
  const double start = cpu_seconds();
  for (auto _ : state) {
    const auto store = p.rt().realtime.lock();
    for (const Screen& s : p.screens) benchmark::DoNotOptimize(store->poll_sim(s, calc));
  }
  report(state, cpu_seconds() - start, tags, names_of(p.tags));
}
BENCHMARK(BM_SimulatorBuildersOnly)
    ->Apply(halvane_bench::args<1000, 10000, 100000>)
    ->Unit(benchmark::kMillisecond);

// Two plugin channels of one driver, each answering every name it is asked
// for at once.
struct ChannelProject : Project {
  halvane_test::ScriptedTools tools;

  ChannelProject() : Project(halvane_bench::sized<std::size_t>(5000, 500), 50, {"plc_a", "plc_b"}) {
    quarn_plugins::host::DriverSpec spec;
    spec.protocol = "modbus_tcp";
    spec.probe = "probe";
    spec.read = "read_points";
    spec.protocol_meta.protocol = "modbus_tcp";
    rt().plugins->records().install(
        {"modbus", "Modbus", std::nullopt,
         quarn_plugins::host::InstalledPlugin::Manifest{std::move(spec)},
         tools.connection("modbus")});
    std::string samples;
    for (const TagDef& t : tags)
      if (t.kind == TagKind::io)
        samples += fmt::format(R"({}"{}":{{"quality":"good","value":{}}})",
                               samples.empty() ? "" : ",", t.name, t.name.size());
    tools.set("read_points", halvane_test::ToolOutcome::text(
                                 fmt::format(R"({{"online":true,"samples":{{{}}}}})", samples)));
    halvane::runtime::CollectConfig config;
    for (const char* id : {"plc_a", "plc_b"}) {
      ChannelConfig c;
      c.id = c.name = id;
      c.kind = ChannelKind::plugin_driver;
      c.plugin_id = "modbus";
      c.protocol = "modbus_tcp";
      config.channels.push_back(std::move(c));
    }
    *rt().config.write() = std::move(config);
  }
};

void BM_MultiChannelPass(benchmark::State& state) {
  const ChannelProject p;
  (void)run_pass(p, false);
  const double start = cpu_seconds();
  for (auto _ : state) benchmark::DoNotOptimize(run_pass(p, false));
  report(state, cpu_seconds() - start, p.tags.size(), names_of(p.tags));
}
BENCHMARK(BM_MultiChannelPass)->Unit(benchmark::kMillisecond);

void BM_EvaluateCalcTags(benchmark::State& state) {
  const ChannelProject p;
  (void)run_pass(p, false);
  const double start = cpu_seconds();
  for (auto _ : state)
    benchmark::DoNotOptimize(halvane::runtime::evaluate_calc_tags(p.rt(), p.tags));
  report(state, cpu_seconds() - start, p.tags.size(), names_of(p.tags));
}
BENCHMARK(BM_EvaluateCalcTags)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
