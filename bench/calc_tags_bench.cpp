// One evaluate_calc_tags over a project of 50 screens of 100 points with
// 5,000 tags, 1,000 of them calculated: the screens listed through the
// runtime's screen cache, every bound point of the 50 snapshots and the
// store's 4,000 samples copied under the store lock, the tick's samples,
// system tags, defaults and the formulas. The reference is a bare loop that
// writes as many values as the map ends with into a hash map keyed by tag
// name. `ratio` is the best time per call over the reference's, both
// measured in the same run; `per_value_ns` is the call's time per map entry.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/screen/screen_json.hpp"
#include "server/runtime/calc_tags.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/bench_data_dir.hpp"
#include "support/fastest.hpp"

namespace {

namespace fs = std::filesystem;
namespace qs = quarn_core::screen;
namespace tt = quarn_core::tag_table;
namespace hr = halvane::runtime;

constexpr std::size_t kScreens = 50;
constexpr std::size_t kUnits = 25;
constexpr std::size_t kPointsPerUnit = 4;
constexpr std::size_t kIoTags = 4000;
constexpr std::size_t kCalcTags = 1000;
constexpr std::size_t kTickSamples = 500;

using halvane_bench::DataDir;

std::string io_name(std::size_t i) {
  return "AREA" + std::to_string(i % 20) + "_T" + std::to_string(i);
}

struct Project {
  DataDir dir;
  std::unique_ptr<hr::CollectRuntime> runtime = std::make_unique<hr::CollectRuntime>();
  std::vector<tt::TagDef> tags;
  hr::UltoSamples tick;

  Project() {
    runtime->data_dir = std::make_shared<const fs::path>(dir.path());
    for (std::size_t i = 0; i < kIoTags; ++i) {
      tt::TagDef& t = tags.emplace_back();
      t.name = io_name(i);
      if (i % 4 == 0) {
        t.scale = 0.1;
        t.decimals = 2;
      }
    }
    for (std::size_t k = 0; k < kCalcTags; ++k) {
      tt::TagDef& t = tags.emplace_back();
      t.name = "CALC_" + std::to_string(k);
      t.kind = tt::TagKind::calc;
      t.expression = io_name(k * 3) + " * 2 + " + io_name(k * 3 + 1);
    }

    std::vector<qs::Screen> screens;
    for (std::size_t s = 0; s < kScreens; ++s) {
      qs::Screen& screen = screens.emplace_back();
      screen.id = "screen-" + std::to_string(s);
      screen.title = "工艺画面 " + std::to_string(s);
      screen.archetype = "process";
      for (std::size_t u = 0; u < kUnits; ++u) {
        qs::Unit& unit = screen.units.emplace_back();
        unit.id = "unit-" + std::to_string(u);
        unit.name = "设备 " + std::to_string(u);
        unit.kind = "pump";
        for (std::size_t p = 0; p < kPointsPerUnit; ++p) {
          qs::PointDef& point = unit.points.emplace_back();
          point.id = unit.id + "-p" + std::to_string(p);
          point.label = "测点";
          point.tag = io_name((s * kUnits * kPointsPerUnit + u * kPointsPerUnit + p) % kIoTags);
        }
      }
      const fs::path file = dir.path() / "project" / "screens" / screen.id / "screen.json";
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << *qs::write_screen_file(screen) << "\n";
    }

    hr::UltoSamples stored;
    for (std::size_t i = 0; i < kIoTags; ++i)
      stored[io_name(i)] = {io_name(i), "08:00:00", qs::PointValue(static_cast<double>(i)),
                            qs::PointQuality::good};
    for (std::size_t i = 0; i < kTickSamples; ++i)
      tick[io_name(i)] = {io_name(i), "08:00:01", qs::PointValue(static_cast<double>(i) + 0.5),
                          qs::PointQuality::good};
    auto store = runtime->realtime.lock();
    store->upsert_external_samples(std::move(stored), "plc");
    for (const qs::Screen& screen : screens) (void)store->poll_sim(screen, {});
  }
};

Project& project() {
  static Project p;
  return p;
}

using halvane_bench::fastest_ns;

void BM_EvaluateCalcTags(benchmark::State& state) {
  Project& p = project();
  const hr::LiveValues first = hr::evaluate_calc_tags(*p.runtime, p.tags, &p.tick);
  std::vector<std::string> names;
  for (const auto& [name, live] : first) names.push_back(name);

  const double reference_ns = fastest_ns(
      [&] {
        std::unordered_map<std::string, double> values;
        double v = 0;
        for (const std::string& name : names) values[name] = v++;
        return values.size();
      },
      20);

  double best_ns = 1e300;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto map = hr::evaluate_calc_tags(*p.runtime, p.tags, &p.tick);
    benchmark::DoNotOptimize(map);
    const auto t1 = std::chrono::steady_clock::now();
    best_ns = std::min(best_ns, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  state.counters["values"] = static_cast<double>(names.size());
  state.counters["reference_ms"] = reference_ns / 1e6;
  state.counters["ratio"] = best_ns / reference_ns;
  state.counters["per_value_ns"] = best_ns / static_cast<double>(names.size());
}
BENCHMARK(BM_EvaluateCalcTags)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
