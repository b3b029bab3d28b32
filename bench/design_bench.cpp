// The screen design engine on generated screens.
//
// Auto-binding: a screen of 60 units x 5 points (300 points) against 3,000
// candidate tags, about a million point scorings, each over the quantity and
// device class tables. No outside program does this job, so the reference is
// internal and timed in the same run: lower-casing and tokenizing the 3,000
// candidates once. The ratio of the whole call to that pass stays far below
// the number of points as long as no candidate text is lowered again per point.
//
// Unicode lower-casing: 10,000 short labels, against ASCII lower-casing of the
// same labels, which is what the labels cost without the Unicode tables.
//
// Topology report: a valid screen of 200 units with 2,000 points, where the
// engineering-unit rule dominates (a keyword search over the dimension table
// and up to two lower-casings per point). The listing of screens reads each
// screen from its file before it checks it, so the reference is reading the
// same screen from its file text in the same run: the ratio says how much the
// check adds to what the listing already pays.
//
// Symbol resolution: a screen of 200 process units whose names mostly find no
// keyword, so each scans all 222 index words before falling back to its kind.
// Every screen read resolves the symbols beside computing the layout, so the
// reference is the layout of the same screen in the same run; the ratio stays
// well below 1 while resolution is the plain scan it should be.
//
// Reference catalogue: built afresh and written pretty (about 25 KB) on every
// call, against writing the same value built once, so the ratio is the cost
// of building it afresh instead of keeping a copy.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/record/read.hpp"
#include "core/screen/screen.hpp"
#include "core/screen/screen_json.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/unicode_case.hpp"
#include "design/autobind/auto_bind.hpp"
#include "design/autobind/text_ops.hpp"
#include "design/layout/compute_layout.hpp"
#include "design/reference/reference.hpp"
#include "design/symbols/symbols.hpp"
#include "design/topology/check_topology.hpp"
#include "support/fastest.hpp"
#include "support/smoke.hpp"

namespace {

namespace ab = quarn_design::autobind;
namespace qs = quarn_core::screen;
using halvane_bench::fastest_ns;

constexpr std::size_t kUnits = 60;
constexpr std::size_t kPointsPerUnit = 5;
const std::size_t kCandidates = halvane_bench::sized<std::size_t>(3000, 100);
const std::size_t kLabels = halvane_bench::sized<std::size_t>(10'000, 200);

constexpr std::array<std::string_view, 6> kClasses{"泵",     "水箱",   "风机",
                                                   "冷水机", "空压机", "Mixer"};
constexpr std::array<std::string_view, 5> kLabelsOf{"出水压力", "温度", "电流", "流量", "液位"};
constexpr std::array<std::string_view, 5> kUnitsOf{"MPa", "℃", "A", "m³/h", "m"};
constexpr std::array<std::string_view, 5> kAbbr{"PT", "TT", "CUR", "FT", "LT"};

qs::Screen bind_screen() {
  qs::Screen s;
  s.id = "bench";
  for (std::size_t u = 0; u < kUnits; ++u) {
    qs::Unit unit;
    unit.id = "unit-" + std::to_string(u + 1);
    unit.name = std::to_string(u + 1) + "#" + std::string(kClasses[u % kClasses.size()]);
    if (u % 3 == 0) unit.code = "K" + std::to_string(u + 1);
    for (std::size_t p = 0; p < kPointsPerUnit; ++p) {
      qs::PointDef pt;
      pt.id = std::string(kAbbr[p]) + "-" + std::to_string(u + 1);
      pt.label = std::string(kLabelsOf[p]);
      pt.unit = std::string(kUnitsOf[p]);
      unit.points.push_back(std::move(pt));
    }
    s.units.push_back(std::move(unit));
  }
  return s;
}

// Tags of every unit's quantities, with descriptions that name units and
// quantities the way tag tables do, plus run signals and gateway points.
std::vector<ab::BindCandidate> bind_candidates() {
  std::vector<ab::BindCandidate> out;
  out.reserve(kCandidates);
  for (std::size_t i = 0; out.size() < kCandidates; ++i) {
    const std::size_t u = i % (kUnits * 2) + 1;  // half the tags name units not on the screen
    const std::size_t q = i / (kUnits * 2) % kLabelsOf.size();
    const std::string cls(kClasses[(u - 1) % kClasses.size()]);
    ab::BindCandidate c;
    // One tag per unit and quantity, one gateway point, one run signal, spares after.
    switch (std::min<std::size_t>(i / (kUnits * 2 * kLabelsOf.size()), 3)) {
      case 0:
        c = {std::string(kAbbr[q]) + "_" + std::to_string(u),
             std::to_string(u) + "#" + cls + std::string(kLabelsOf[q]),
             "Line" + std::to_string(u % 7),
             std::string(kUnitsOf[q]),
             "float",
             "tags"};
        break;
      case 1:
        c = {"Line1.Area" + std::to_string(u) + "." + std::string(kAbbr[q]) + "_PV",
             cls + " " + std::string(kLabelsOf[q]) + " 实测值",
             "Area",
             "",
             "float",
             "ulto"};
        break;
      case 2:
        c = {"RUN_" + std::to_string(u),
             std::to_string(u) + "#" + cls + "运行状态",
             "Status",
             "",
             "bool",
             "tags"};
        break;
      default:
        c = {"AUX_" + std::to_string(i), "备用点 " + std::to_string(i), "Spare", "", "int", "tags"};
        break;
    }
    out.push_back(std::move(c));
  }
  return out;
}

void BM_AutoBindScreen(benchmark::State& state) {
  const qs::Screen screen = bind_screen();
  const std::vector<ab::BindCandidate> cands = bind_candidates();
  const std::size_t points = kUnits * kPointsPerUnit;

  const double lowering_ns = fastest_ns(
      [&] {
        std::size_t n = 0;
        for (const ab::BindCandidate& c : cands) {
          n += quarn_core::text::unicode_lower(c.tag + " " + c.desc + " " + c.group).size();
          n += quarn_core::text::unicode_lower(c.desc).size();
          n += ab::tokenize(c.tag).size();
        }
        return n;
      },
      10);

  double best_ns = 1e300;
  std::size_t matched = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto report = ab::auto_bind_screen(screen, cands, 60, false);
    benchmark::DoNotOptimize(report);
    const auto t1 = std::chrono::steady_clock::now();
    best_ns = std::min(best_ns, std::chrono::duration<double, std::nano>(t1 - t0).count());
    matched = report.matched.size();
  }
  state.counters["ns_per_scoring"] =
      best_ns / static_cast<double>((points + kUnits) * cands.size());
  state.counters["ratio_to_lowering_pass"] = best_ns / lowering_ns;
  state.counters["points"] = static_cast<double>(points);
  state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(BM_AutoBindScreen)->Unit(benchmark::kMillisecond);

// Short labels as screens hold them: Chinese with a unit, ASCII tags, Greek
// and full-width units, a few upper-case letters each.
std::vector<std::string> short_labels() {
  constexpr std::array<std::string_view, 8> kForms{"出水压力 MPa",  "Line_FT-101.PV", "绝缘电阻 MΩ",
                                                   "ΟΔΟΣ Temp",     "主轴转速 RPM",   "ＭＰａ 压差",
                                                   "Motor Current", "轴承温度 °C"};
  std::vector<std::string> out;
  out.reserve(kLabels);
  for (std::size_t i = 0; i < kLabels; ++i) {
    out.push_back(std::string(kForms[i % kForms.size()]) + " " + std::to_string(i));
  }
  return out;
}

void BM_UnicodeLowerLabels(benchmark::State& state) {
  const std::vector<std::string> labels = short_labels();
  const double ascii_ns = fastest_ns(
      [&] {
        std::size_t n = 0;
        for (const std::string& l : labels) n += quarn_core::text::to_ascii_lower(l).size();
        return n;
      },
      20);
  double best_ns = 1e300;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t n = 0;
    for (const std::string& l : labels) n += quarn_core::text::unicode_lower(l).size();
    benchmark::DoNotOptimize(n);
    const auto t1 = std::chrono::steady_clock::now();
    best_ns = std::min(best_ns, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  state.counters["ns_per_label"] = best_ns / static_cast<double>(labels.size());
  state.counters["ascii_ns_per_label"] = ascii_ns / static_cast<double>(labels.size());
  state.counters["ratio_to_ascii"] = best_ns / ascii_ns;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * labels.size()));
}
BENCHMARK(BM_UnicodeLowerLabels)->Unit(benchmark::kMicrosecond);

constexpr std::size_t kTopologyUnits = 200;
constexpr std::size_t kTopologyPointsPerUnit = 10;

// Labels and units as plant screens hold them: most fit their row, a few do
// not, some are counts or states, and some name no quantity at all.
struct LabelUnit {
  std::string_view label, unit;
};
constexpr std::array<LabelUnit, 10> kTopologyPoints{{{"出口温度", "°C"},
                                                     {"进口压力", "MPa"},
                                                     {"电机电流", "A"},
                                                     {"瞬时流量", "m³/h"},
                                                     {"液位", "m"},
                                                     {"累计产量", ""},
                                                     {"运行状态", ""},
                                                     {"绝缘电阻", "MΩ"},
                                                     {"主轴转速", "bar"},
                                                     {"备注编码", "Code"}}};

qs::Screen topology_screen() {
  qs::Screen s;
  s.id = "bench-topology";
  s.title = "拓扑体检";
  s.archetype = "process";
  for (std::size_t u = 0; u < kTopologyUnits; ++u) {
    qs::Unit unit;
    unit.id = "u" + std::to_string(u + 1);
    unit.name = std::to_string(u + 1) + "#" + std::string(kClasses[u % kClasses.size()]);
    unit.kind = "pump";
    for (std::size_t p = 0; p < kTopologyPointsPerUnit; ++p) {
      const LabelUnit& lu = kTopologyPoints[p];
      qs::PointDef pt;
      pt.id = unit.id + "-p" + std::to_string(p);
      pt.label = std::to_string(u + 1) + "#" + std::string(lu.label);
      pt.unit = std::string(lu.unit);
      pt.value = static_cast<double>(u * 10 + p);
      unit.points.push_back(std::move(pt));
    }
    s.units.push_back(std::move(unit));
    if (u > 0) {
      qs::Link l;
      l.from = "u" + std::to_string(u);
      l.to = "u" + std::to_string(u + 1);
      s.links.push_back(std::move(l));
    }
  }
  return s;
}

void BM_CheckTopology(benchmark::State& state) {
  const qs::Screen screen = topology_screen();
  const std::string text = qs::write_screen_file(screen).value();
  const double read_ns = fastest_ns(
      [&] {
        auto s = quarn_core::record::from_text<qs::Screen>(text);
        return s ? s->units.size() : 0;
      },
      10);

  double best_ns = 1e300;
  std::size_t errors = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto report = quarn_design::topology::check_topology(screen);
    benchmark::DoNotOptimize(report);
    const auto t1 = std::chrono::steady_clock::now();
    best_ns = std::min(best_ns, std::chrono::duration<double, std::nano>(t1 - t0).count());
    errors = report.errors.size();
  }
  const double points = static_cast<double>(kTopologyUnits * kTopologyPointsPerUnit);
  state.counters["ns_per_point"] = best_ns / points;
  state.counters["read_ns_per_point"] = read_ns / points;
  state.counters["ratio_to_read"] = best_ns / read_ns;
  state.counters["errors"] = static_cast<double>(errors);
}
BENCHMARK(BM_CheckTopology)->Unit(benchmark::kMillisecond);

constexpr std::size_t kSymbolUnits = 200;

// Nine names in ten find no keyword and fall back to the kind's symbol.
qs::Screen symbol_screen() {
  qs::Screen s;
  s.id = "bench-symbols";
  s.title = "符号";
  s.archetype = "process";
  for (std::size_t u = 0; u < kSymbolUnits; ++u) {
    qs::Unit unit;
    unit.id = "u" + std::to_string(u + 1);
    unit.name = std::to_string(u + 1) + (u % 10 == 0 ? "#循环泵" : "#未知设备单元");
    unit.kind = "tank";
    s.units.push_back(std::move(unit));
    if (u > 0) {
      qs::Link l;
      l.from = "u" + std::to_string(u);
      l.to = "u" + std::to_string(u + 1);
      s.links.push_back(std::move(l));
    }
  }
  return s;
}

void BM_ResolveScreenSymbols(benchmark::State& state) {
  const qs::Screen screen = symbol_screen();
  (void)quarn_design::symbols::symbol_index();  // parsed once, outside the timing
  const double layout_ns =
      fastest_ns([&] { return quarn_design::layout::compute_layout(screen).nodes.size(); }, 10);
  double best_ns = 1e300;
  std::size_t missed = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto map = quarn_design::symbols::resolve_screen_symbols(screen);
    benchmark::DoNotOptimize(map);
    const auto t1 = std::chrono::steady_clock::now();
    best_ns = std::min(best_ns, std::chrono::duration<double, std::nano>(t1 - t0).count());
    missed = static_cast<std::size_t>(
        std::ranges::count_if(map, [](const auto& kv) { return kv.second.missed; }));
  }
  state.counters["ns_per_unit"] = best_ns / static_cast<double>(kSymbolUnits);
  state.counters["ratio_to_layout"] = best_ns / layout_ns;
  state.counters["missed"] = static_cast<double>(missed);
}
BENCHMARK(BM_ResolveScreenSymbols)->Unit(benchmark::kMicrosecond);

void BM_ReferenceCatalog(benchmark::State& state) {
  const quarn_core::json::Value built = quarn_design::reference::reference_catalog();
  const double write_ns = fastest_ns([&] { return quarn_core::json::to_pretty(built).size(); }, 20);
  double best_ns = 1e300;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string text = quarn_core::json::to_pretty(quarn_design::reference::reference_catalog());
    benchmark::DoNotOptimize(text.data());
    const auto t1 = std::chrono::steady_clock::now();
    best_ns = std::min(best_ns, std::chrono::duration<double, std::nano>(t1 - t0).count());
    bytes = text.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["ratio_to_write_only"] = best_ns / write_ns;
}
BENCHMARK(BM_ReferenceCatalog)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
