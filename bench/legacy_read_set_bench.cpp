// The names one single-gateway read asks for, over 100 screens of 100 points
// (a status tag per unit), 10,000 tags of which 2,000 are calculated and
// nested three deep, 1,000 alarm rules, 50 history groups and 200 pieces of
// equipment. It runs on every explicit collect under the single-gateway
// settings: after every edit and for every first screen snapshot. The
// reference gathers the same referenced names into one sorted set and lists
// it, the least any such computation does. `ratio` is the best time per call
// over the reference's, both measured in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/runtime/legacy_read_set.hpp"
#include "support/fastest.hpp"

namespace {

namespace qs = quarn_core::screen;
namespace tt = quarn_core::tag_table;
namespace hr = halvane::runtime;

constexpr std::size_t kScreens = 100;
constexpr std::size_t kUnits = 10;
constexpr std::size_t kPointsPerUnit = 10;
constexpr std::size_t kIoTags = 8000;
// Calculated tags by depth: the first level uses io tags, each deeper level
// the one above it.
constexpr std::size_t kCalcLevels[] = {1000, 600, 400};
constexpr std::size_t kRules = 1000;
constexpr std::size_t kGroups = 50;
constexpr std::size_t kGroupTags = 20;
constexpr std::size_t kEquipment = 200;

std::string io_name(std::size_t i) {
  return "AREA" + std::to_string(i % 20) + "_T" + std::to_string(i % kIoTags);
}
std::string calc_name(std::size_t level, std::size_t i) {
  return "CALC" + std::to_string(level) + "_" + std::to_string(i % kCalcLevels[level]);
}

struct Project {
  std::vector<qs::Screen> screens;
  std::vector<tt::TagDef> tags;
  hr::CalcNames calc_names;
  std::optional<hr::AlarmRules> rules = hr::AlarmRules{};
  std::optional<hr::HistoryGroups> groups = hr::HistoryGroups{};
  std::optional<quarn_core::oee::OeeProjectConfig> oee = quarn_core::oee::OeeProjectConfig{};

  Project() {
    for (std::size_t i = 0; i < kIoTags; ++i) tags.emplace_back().name = io_name(i);
    for (std::size_t level = 0; level < std::size(kCalcLevels); ++level) {
      for (std::size_t i = 0; i < kCalcLevels[level]; ++i) {
        tt::TagDef& t = tags.emplace_back();
        t.name = calc_name(level, i);
        t.kind = tt::TagKind::calc;
        t.expression = level == 0 ? io_name(i * 7) + " * 2 + " + io_name(i * 7 + 1)
                                  : calc_name(level - 1, i) + " + " +
                                        calc_name(level - 1, i + 1) + " / 2";
        calc_names.insert(t.name);
      }
    }

    std::size_t n = 0;
    for (std::size_t s = 0; s < kScreens; ++s) {
      qs::Screen& screen = screens.emplace_back();
      screen.id = "screen-" + std::to_string(s);
      for (std::size_t u = 0; u < kUnits; ++u) {
        qs::Unit& unit = screen.units.emplace_back();
        unit.id = "unit-" + std::to_string(u);
        unit.status_tag = io_name(s * kUnits + u + 3000);
        for (std::size_t p = 0; p < kPointsPerUnit; ++p, ++n) {
          qs::PointDef& point = unit.points.emplace_back();
          point.id = unit.id + "-p" + std::to_string(p);
          // One point in ten shows a calculated tag, of any depth.
          point.tag = n % 10 == 0 ? calc_name(n % 3, n / 10) : io_name(n);
        }
      }
    }
    for (std::size_t i = 0; i < kRules; ++i) {
      auto& rule = rules->emplace_back();
      rule.id = "rule-" + std::to_string(i);
      rule.tag = i % 4 == 0 ? calc_name(2, i) : io_name(i * 5 + 1);
      rule.enabled = i % 10 != 0;
      rule.snapshot_tags = {io_name(i * 3), " " + io_name(i * 3 + 2) + " "};
    }
    for (std::size_t g = 0; g < kGroups; ++g) {
      auto& group = groups->emplace_back();
      group.id = "group-" + std::to_string(g);
      for (std::size_t k = 0; k < kGroupTags; ++k) group.tags.push_back(io_name(g * 97 + k));
    }
    for (std::size_t e = 0; e < kEquipment; ++e) {
      auto& equipment = oee->equipments.emplace_back();
      equipment.id = "eq-" + std::to_string(e);
      equipment.run_tag = io_name(e * 11);
      equipment.stop_tag = io_name(e * 11 + 1);
      equipment.alarm_tag = io_name(e * 11 + 2);
      equipment.output_tag = calc_name(1, e);
      equipment.reject_tag = io_name(e * 11 + 4);
    }
  }

  // Every name the project references, without the formulas' inputs.
  [[nodiscard]] std::vector<std::string> referenced() const {
    std::set<std::string> out;
    for (const auto& screen : screens) {
      for (const auto& unit : screen.units) {
        if (unit.status_tag) out.insert(*unit.status_tag);
        for (const auto& point : unit.points)
          if (point.tag) out.insert(*point.tag);
      }
    }
    for (const auto& rule : *rules) {
      out.insert(rule.tag);
      out.insert(rule.snapshot_tags.begin(), rule.snapshot_tags.end());
    }
    for (const auto& group : *groups) out.insert(group.tags.begin(), group.tags.end());
    for (const auto& e : oee->equipments)
      for (const auto* tag : {&e.run_tag, &e.stop_tag, &e.alarm_tag, &e.output_tag, &e.reject_tag})
        if (*tag) out.insert(**tag);
    return {out.begin(), out.end()};
  }
};

void BM_LegacyReadSet(benchmark::State& state) {
  const Project p;
  const double reference_ns =
      halvane_bench::fastest_ns([&] { return p.referenced().size(); }, 10);
  std::size_t names = 0;
  double best_ns = 1e300;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto read = hr::legacy_read_set(p.screens, p.tags, p.calc_names, &*p.rules, &*p.groups, &*p.oee);
    benchmark::DoNotOptimize(read);
    const auto t1 = std::chrono::steady_clock::now();
    names = read.size();
    best_ns = std::min(best_ns, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  state.counters["names"] = static_cast<double>(names);
  state.counters["reference_ms"] = reference_ns / 1e6;
  state.counters["ratio"] = best_ns / reference_ns;
}
BENCHMARK(BM_LegacyReadSet)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
