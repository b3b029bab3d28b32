// The project store as the collection runtime uses it on every tick: listing
// every screen fresh and through the summary cache (200 screens of 10 units,
// 50 of 200, 10 of 2,000), loading every screen, the four project-file
// loaders on a large project (10,000 tags, 500 rules, 100 history groups,
// 200 equipment), and a combined save of 5 screens with the four files (two
// syncs per written file). All on a temporary data directory.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/screen/screen_json.hpp"
#include "server/project/project_file_cache.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "server/project/screens.hpp"
#include "support/bench_data_dir.hpp"
#include "support/smoke.hpp"

namespace {

namespace fs = std::filesystem;
namespace qs = quarn_core::screen;
namespace hp = halvane::project;

const std::size_t kPointsPerUnit = halvane_bench::sized<std::size_t>(4, 1);

using halvane_bench::DataDir;
using halvane_bench::Row;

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
    unit.anchor = quarn_core::record::Pair{static_cast<double>(u * 40), 120.5};
    for (std::size_t p = 0; p < kPointsPerUnit; ++p) {
      qs::PointDef& point = unit.points.emplace_back();
      point.id = unit.id + "-p" + std::to_string(p);
      point.label = "测点 " + std::to_string(p);
      point.value = 20.0 + static_cast<double>(p);
      point.unit = "℃";
      point.tag = s.id + "_" + point.id;
    }
  }
  return s;
}

// The screens of one shape, written once per process: the listing and the
// full load read the same data, and writing thousands of units is slow
// enough (in a sanitizer build above all) to dominate a quick run.
struct ScreensDir {
  DataDir dir;
  double bytes = 0;  // written
};

const ScreensDir& screens_dir(std::size_t count, std::size_t units) {
  static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<ScreensDir>> made;
  auto& slot = made[{count, units}];
  if (slot) return *slot;
  slot = std::make_unique<ScreensDir>();
  for (std::size_t i = 0; i < count; ++i) {
    const qs::Screen s = make_screen(i, units);
    const fs::path file = slot->dir.path() / "project" / "screens" / s.id / "screen.json";
    fs::create_directories(file.parent_path());
    const std::string text = *qs::write_screen_file(s) + "\n";
    std::ofstream(file, std::ios::binary) << text;
    slot->bytes += static_cast<double>(text.size());
  }
  return *slot;
}

void BM_ListScreenSummaries(benchmark::State& state) {
  const ScreensDir& screens = screens_dir(static_cast<std::size_t>(state.range(0)),
                                          static_cast<std::size_t>(state.range(1)));
  state.counters["file_bytes"] = screens.bytes;
  for (auto _ : state) {
    auto list = hp::list_screen_summaries(screens.dir.path());
    if (!list) state.SkipWithError(list.error().joined().c_str());
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListScreenSummaries)
    ->Apply(halvane_bench::args<Row{200, 10}, Row{50, 200}, Row{10, 2000}>)
    ->Unit(benchmark::kMillisecond);

// The same listings through the summary cache once it holds every file: the
// folder is read and each file stated, nothing decoded. Its ratio to the
// fresh listing of the same shape is the saving of health and the screen
// list on every poll.
void BM_CachedScreenSummaries(benchmark::State& state) {
  const ScreensDir& screens = screens_dir(static_cast<std::size_t>(state.range(0)),
                                          static_cast<std::size_t>(state.range(1)));
  hp::ScreenSummaryCache cache;
  if (auto warm = cache.list(screens.dir.path()); !warm)
    state.SkipWithError(warm.error().joined().c_str());
  for (auto _ : state) {
    auto list = cache.list(screens.dir.path());
    if (!list) state.SkipWithError(list.error().joined().c_str());
    benchmark::DoNotOptimize(list);
  }
  state.counters["files_read"] = static_cast<double>(cache.files_read());
}
BENCHMARK(BM_CachedScreenSummaries)
    ->Apply(halvane_bench::args<Row{200, 10}, Row{50, 200}, Row{10, 2000}>)
    ->Unit(benchmark::kMillisecond);

void BM_LoadAllScreens(benchmark::State& state) {
  const ScreensDir& screens = screens_dir(static_cast<std::size_t>(state.range(0)),
                                          static_cast<std::size_t>(state.range(1)));
  state.counters["file_bytes"] = screens.bytes;
  for (auto _ : state) {
    auto all = hp::load_all_screens(screens.dir.path());
    if (!all) state.SkipWithError(all.error().joined().c_str());
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_LoadAllScreens)
    ->Apply(halvane_bench::args<Row{50, 200}, Row{10, 2000}>)
    ->Unit(benchmark::kMillisecond);

struct LargeProject {
  std::vector<hp::TagDef> tags;
  std::vector<hp::AlarmRule> rules;
  std::vector<hp::HistoryGroup> groups;
  quarn_core::oee::OeeProjectConfig oee;
};

// 10,000 tags, 500 alarm rules, 100 history groups of 100 tags, 200 OEE equipments.
LargeProject make_large_project() {
  using halvane_bench::sized;
  LargeProject p;
  for (std::size_t i = 0; i < sized<std::size_t>(10'000, 400); ++i) {
    hp::TagDef& t = p.tags.emplace_back();
    t.name = "AREA" + std::to_string(i % 20) + "_TAG_" + std::to_string(i);
    t.desc = "工艺变量 " + std::to_string(i);
    t.unit = "MPa";
    t.lo = 0.0;
    t.hi = 10.0;
    t.address = "40" + std::to_string(1000 + i);
  }
  for (std::size_t i = 0; i < sized<std::size_t>(500, 20); ++i) {
    hp::AlarmRule& r = p.rules.emplace_back();
    r.id = "rule-" + std::to_string(i);
    r.name = "高限报警 " + std::to_string(i);
    r.tag = p.tags[i * 20].name;
    r.threshold = 8.5;
    r.message = "压力偏高";
    r.device_screen_id = "screen-0";
    r.device_unit_id = "unit-" + std::to_string(i % 200);
  }
  for (std::size_t i = 0; i < sized<std::size_t>(100, 4); ++i) {
    hp::HistoryGroup& g = p.groups.emplace_back();
    g.id = "grp-" + std::to_string(i);
    g.name = "归档组 " + std::to_string(i);
    for (std::size_t k = 0; k < 100; ++k) g.tags.push_back(p.tags[i * 100 + k].name);
  }
  for (std::size_t i = 0; i < sized<std::size_t>(200, 20); ++i) {
    hp::EquipmentOeeConfig& e = p.oee.equipments.emplace_back();
    e.screen_id = "screen-" + std::to_string(i / 50);
    e.unit_id = "unit-" + std::to_string(i);
    e.id = e.canonical_key();
    e.device_name = "设备 " + std::to_string(i);
    e.run_tag = p.tags[i].name;
  }
  return p;
}

// Built once: both benchmarks below use it.
const LargeProject& large_project() {
  static const LargeProject p = make_large_project();
  return p;
}

void BM_FourLoaders(benchmark::State& state) {
  DataDir dir;
  const LargeProject& p = large_project();
  halvane::project::ProjectFileCache seeded;
  if (!hp::save_tags(dir.path(), p.tags, seeded) ||
      !hp::save_alarm_rules(dir.path(), p.rules, seeded) ||
      !hp::save_history_config(dir.path(), p.groups, seeded) ||
      !hp::save_oee_config(dir.path(), p.oee, seeded))
    throw std::runtime_error("setup failed");
  for (auto _ : state) {
    auto tags = hp::load_tags(dir.path());
    auto rules = hp::load_alarm_rules(dir.path());
    auto groups = hp::load_history_config(dir.path());
    auto oee = hp::load_oee_config(dir.path());
    if (!tags || !rules || !groups || !oee) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(tags);
    benchmark::DoNotOptimize(rules);
    benchmark::DoNotOptimize(groups);
    benchmark::DoNotOptimize(oee);
  }
}
BENCHMARK(BM_FourLoaders)->Unit(benchmark::kMillisecond);

void BM_CombinedSave(benchmark::State& state) {
  DataDir dir;
  const LargeProject& p = large_project();
  std::vector<qs::Screen> screens;
  for (std::size_t i = 0; i < 5; ++i)
    screens.push_back(make_screen(i, halvane_bench::sized(200, 20)));
  hp::ScreenSummaryCache summaries;
  for (auto _ : state) {
    auto st = hp::save_screen_with_config(dir.path(), screens, p.tags, p.rules, p.groups, p.oee,
                                          summaries);
    if (!st) state.SkipWithError(st.error().joined().c_str());
  }
}
BENCHMARK(BM_CombinedSave)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
