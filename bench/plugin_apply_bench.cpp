// The install apply of a confirmed plugin plan for a folder of 2000 files:
// staging, the private copy, its validation and fingerprint, its move into
// place and the log line, against its reference in the same run, "x_fs_copy",
// a recursive std::filesystem::copy of the same folder into a fresh one.
// Both start from an empty plugins folder each time. Two sizes: files of
// 8 KiB (16 MiB in all) and of 50 KiB (about the 100 MiB limit). The goal
// is the apply within 4× its reference.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "plugin_tree.hpp"
#include "plugins/host/plugin_host.hpp"
#include "plugins/store/plugin_files.hpp"
#include "server/plugin_plans/apply.hpp"
#include "server/plugin_plans/preview.hpp"
#include "support/run_awaitable.hpp"
#include "support/smoke.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = quarn_plugins::store;
using halvane::plugin_plans::PluginPlanAction;

const std::size_t kFiles = halvane_bench::sized<std::size_t>(2000, 20);

fs::path bench_root() {
  static const fs::path root = halvane_bench::bench_root("plugin-apply");
  return root;
}

// A declarative plugin of kFiles files of `kib` KiB each, made once per size.
fs::path source_tree(std::int64_t kib) {
  const fs::path dir = bench_root() / fmt::format("source-{}", kib);
  if (fs::exists(dir / "plugin.json")) return dir;
  halvane_bench::write_plugin_tree(
      dir, kFiles, static_cast<std::size_t>(kib) * 1024,
      R"({"id":"demo","name":"Demo","description":"d","version":"1.0.0",)"
      R"("provides":{"ask":[{"title":"t","prompt":"p"}]}})");
  return dir;
}

void fresh(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

void BM_InstallApply(benchmark::State& state) {
  const fs::path src = source_tree(state.range(0));
  auto print = store::fingerprint(src);
  if (!print) {
    state.SkipWithError("fingerprint failed");
    return;
  }
  const PluginPlanAction action(PluginPlanAction::Install{src.string(), *print, "demo"});
  const fs::path data = bench_root() / "data";
  for (auto _ : state) {
    state.PauseTiming();
    fresh(data / "plugins");
    auto host = std::make_shared<quarn_plugins::host::PluginHost>(
        quarn_plugins::host::HostSetup{.data_dir = data, .app_version = "1.0.0"});
    state.ResumeTiming();
    auto done = halvane_test::run_awaitable(halvane::plugin_plans::apply_plugin_plan(action, *host));
    if (!done) state.SkipWithError(done.error().joined().c_str());
  }
  fs::remove_all(data);
}
BENCHMARK(BM_InstallApply)
    ->Apply(halvane_bench::args<8, 50>)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_InstallApply_x_fs_copy(benchmark::State& state) {
  const fs::path src = source_tree(state.range(0));
  const fs::path data = bench_root() / "data";
  for (auto _ : state) {
    state.PauseTiming();
    fresh(data / "plugins");
    state.ResumeTiming();
    fs::copy(src, data / "plugins" / "demo", fs::copy_options::recursive);
  }
  fs::remove_all(data);
}
BENCHMARK(BM_InstallApply_x_fs_copy)
    ->Apply(halvane_bench::args<8, 50>)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(bench_root());
  return 0;
}
