// Loading every screen of a project as a collection pass does: through the
// screen cache (folder read, each file stated, only changed files decoded)
// against decoding every file with load_all_screens. Shapes: 50 screens of
// 200 units and 20 of 125 (500 points each); once with nothing
// changed between loads and once with one screen rewritten before each.
// `ratio` is the best time per load over the reference's, both measured in
// the same run.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "core/screen/screen_json.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "server/project/screens.hpp"
#include "support/bench_data_dir.hpp"
#include "support/fastest.hpp"
#include "support/smoke.hpp"

namespace {

namespace fs = std::filesystem;
namespace qs = quarn_core::screen;
namespace hp = halvane::project;

constexpr std::size_t kPointsPerUnit = 4;

using halvane_bench::DataDir;

qs::Screen make_screen(std::size_t index, std::size_t units) {
  qs::Screen s;
  s.id = "screen-" + std::to_string(index);
  s.title = "工艺画面 " + std::to_string(index);
  s.archetype = "process";
  for (std::size_t u = 0; u < units; ++u) {
    qs::Unit& unit = s.units.emplace_back();
    unit.id = "unit-" + std::to_string(u);
    unit.name = "设备 " + std::to_string(u);
    unit.kind = u % 2 ? "pump" : "tank";
    unit.status_tag = s.id + "_" + unit.id + "_RUN";
    for (std::size_t p = 0; p < kPointsPerUnit; ++p) {
      qs::PointDef& point = unit.points.emplace_back();
      point.id = unit.id + "-p" + std::to_string(p);
      point.label = "测点 " + std::to_string(p);
      point.unit = "℃";
      point.tag = s.id + "_" + point.id;
    }
  }
  return s;
}

// Written once per shape; the rewrite benchmark changes one file per load.
struct ScreensDir {
  DataDir dir;
  std::vector<std::pair<fs::path, std::string>> files;
};

ScreensDir& screens_dir(std::size_t count, std::size_t units) {
  static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<ScreensDir>> made;
  auto& slot = made[{count, units}];
  if (slot) return *slot;
  slot = std::make_unique<ScreensDir>();
  for (std::size_t i = 0; i < count; ++i) {
    const qs::Screen s = make_screen(i, units);
    const fs::path file = slot->dir.path() / "project" / "screens" / s.id / "screen.json";
    fs::create_directories(file.parent_path());
    std::string text = *qs::write_screen_file(s) + "\n";
    std::ofstream(file, std::ios::binary) << text;
    slot->files.emplace_back(file, std::move(text));
  }
  return *slot;
}

using halvane_bench::fastest_ns;

bool load_every_file(const fs::path& dir) {
  auto all = hp::load_all_screens(dir);
  return all && !all->empty();
}

void BM_CachedScreensUnchanged(benchmark::State& state) {
  ScreensDir& screens = screens_dir(static_cast<std::size_t>(state.range(0)),
                                    static_cast<std::size_t>(state.range(1)));
  const fs::path& dir = screens.dir.path();
  const double reference_ns = fastest_ns([&] { return load_every_file(dir); }, 3);
  hp::ScreenSummaryCache cache;
  if (auto warm = cache.load_screens(dir); !warm) state.SkipWithError("warm-up failed");
  double best_ns = 1e300;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto loaded = cache.load_screens(dir);
    benchmark::DoNotOptimize(loaded);
    const auto t1 = std::chrono::steady_clock::now();
    if (!loaded) state.SkipWithError(loaded.error().joined().c_str());
    best_ns = std::min(best_ns, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  state.counters["reference_ms"] = reference_ns / 1e6;
  state.counters["ratio"] = best_ns / reference_ns;
  state.counters["files_read"] = static_cast<double>(cache.files_read());
}
BENCHMARK(BM_CachedScreensUnchanged)
    ->Apply(halvane_bench::args<halvane_bench::Row{50, 200}, halvane_bench::Row{20, 125}>)
    ->Unit(benchmark::kMillisecond);

// One file rewritten (new size or time) before every load: the cached load
// decodes that one. The rewrite is outside the timed part.
void BM_CachedScreensOneChanged(benchmark::State& state) {
  ScreensDir& screens = screens_dir(static_cast<std::size_t>(state.range(0)),
                                    static_cast<std::size_t>(state.range(1)));
  const fs::path& dir = screens.dir.path();
  const double reference_ns = fastest_ns([&] { return load_every_file(dir); }, 3);
  hp::ScreenSummaryCache cache;
  if (auto warm = cache.load_screens(dir); !warm) state.SkipWithError("warm-up failed");
  double best_ns = 1e300;
  std::size_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto& [file, text] = screens.files[next++ % screens.files.size()];
    text.push_back(' ');  // white space after the object still reads
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto loaded = cache.load_screens(dir);
    benchmark::DoNotOptimize(loaded);
    const auto t1 = std::chrono::steady_clock::now();
    if (!loaded) state.SkipWithError(loaded.error().joined().c_str());
    best_ns = std::min(best_ns, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  state.counters["reference_ms"] = reference_ns / 1e6;
  state.counters["ratio"] = best_ns / reference_ns;
  state.counters["files_read"] = static_cast<double>(cache.files_read());
}
BENCHMARK(BM_CachedScreensOneChanged)
    ->Apply(halvane_bench::args<halvane_bench::Row{50, 200}, halvane_bench::Row{20, 125}>)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
