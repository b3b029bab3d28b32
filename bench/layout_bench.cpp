// The layout entry, as every screen read runs it. The reply writes the screen
// and its layout side by side, and every node carries a copy of its unit, so
// each case's reference is the compact write of the same screen
// (`write_screen_compact`, as the reply writes its `screen` member), measured
// in the same run; `ratio` is the best time per call over the reference's.
//
// - Process: generated screens of 10 units a lane joined by flow links, four
//   parallel groups of four, ten return links and two outside ends, five
//   points a unit; at 100, 200 and 400 units. `ComputeLayout` is the layout
//   alone, `LayoutShare` the layout plus its compact text (the reply's
//   `layout` member). The share stays of the order of the screen write; a
//   ratio that grows with the units points at the quadratic passes (the
//   geometry check's pairs, the router's segments against boxes).
// - Portal: 60 cards in a grid, linked to their neighbours (most cards leave
//   the stage, so geometry messages are formatted too), and the hub form with
//   59 units linked to or from the hub.
// - Electrical: a feeder with 120 auxiliary units, all but the first finding
//   their place only by the search left of the right limit, the last none.
// - The process placer on the shared fixture of the screen benchmarks
//   (200 units, 150 links, 20 parallel pairs), against the decode of its file
//   text (`read_screen_text`), which every screen read runs before it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>

#include "core/record/write.hpp"
#include "core/screen/screen_json.hpp"
#include "design/layout/compute_layout.hpp"
#include "design/layout/process_layout.hpp"
#include "screen_fixture.hpp"
#include "support/fastest.hpp"
#include "support/smoke.hpp"

namespace {

namespace qs = quarn_core::screen;
namespace ql = quarn_design::layout;
using halvane_bench::fastest_ns;

constexpr std::size_t kLaneUnits = 10;
constexpr std::size_t kGroups = 4;
constexpr std::size_t kGroupMembers = 4;
constexpr std::size_t kReturns = 10;
constexpr std::size_t kProcessPoints = 5;
constexpr std::size_t kPortalCards = 60;
constexpr std::size_t kAuxUnits = 120;
constexpr std::size_t kAuxPoints = 4;

qs::Unit& add_unit(qs::Screen& s, const std::string& id, std::size_t points) {
  qs::Unit& u = s.units.emplace_back();
  u.id = id;
  u.name = "设备 " + id;
  u.kind = "tank";
  for (std::size_t p = 0; p < points; ++p) u.points.push_back(screen_bench::bench_point(id, p));
  return u;
}

void add_link(qs::Screen& s, std::string from, std::string to, std::string kind = "flow") {
  qs::Link& l = s.links.emplace_back();
  l.from = std::move(from);
  l.to = std::move(to);
  l.kind = std::move(kind);
  l.medium = "water";
}

std::string uid(std::size_t i) { return "u" + std::to_string(i); }

// Lane k holds units 10k..10k+9, each linked to its neighbour in the next
// lane; the groups sit in four lanes spread over the flow.
qs::Screen process_screen(std::size_t units) {
  qs::Screen s;
  s.id = "flow";
  s.archetype = "process";
  for (std::size_t i = 0; i < units; ++i) add_unit(s, uid(i), kProcessPoints);
  for (std::size_t i = 0; i + kLaneUnits < units; ++i) add_link(s, uid(i), uid(i + kLaneUnits));
  const std::size_t lanes = units / kLaneUnits;
  for (std::size_t g = 0; g < kGroups; ++g) {
    qs::Group& group = s.groups.emplace_back();
    group.id = "g" + std::to_string(g);
    group.kind = "parallel";
    const std::size_t first = (lanes * (2 * g + 1) / (2 * kGroups)) * kLaneUnits;
    for (std::size_t m = 0; m < kGroupMembers; ++m) group.members.push_back(uid(first + m));
  }
  for (std::size_t r = 0; r < kReturns; ++r) add_link(s, uid(units - 1 - r), uid(r), "return");
  add_link(s, "@feed", uid(0));
  add_link(s, uid(units - 1), "@out");
  return s;
}

qs::Screen portal_grid() {
  qs::Screen s;
  s.id = "grid";
  s.archetype = "portal";
  for (std::size_t i = 0; i < kPortalCards; ++i) add_unit(s, uid(i), kProcessPoints);
  for (std::size_t i = 0; i < kPortalCards; ++i) add_link(s, uid(i), uid((i + 1) % kPortalCards));
  return s;
}

qs::Screen portal_hub() {
  qs::Screen s;
  s.id = "hub";
  s.archetype = "portal";
  add_unit(s, "hub", kProcessPoints).role = "hub";
  for (std::size_t i = 1; i < kPortalCards; ++i) {
    add_unit(s, uid(i), kProcessPoints);
    if (i % 2) add_link(s, uid(i), "hub");
    else add_link(s, "hub", uid(i));
  }
  return s;
}

// One 10 kV feeder at the right of three columns, every auxiliary unit fed by it.
qs::Screen aux_screen() {
  qs::Screen e;
  e.id = "aux";
  e.archetype = "electrical";
  for (std::size_t k = 0; k < 3; ++k) {
    qs::Unit& u = add_unit(e, "main-" + std::to_string(k), 0);
    u.kind = k == 1 ? "breaker" : "transformer";
    u.order = static_cast<int>(k);
    u.voltage_kv = 10.0;
  }
  for (std::size_t k = 0; k < kAuxUnits; ++k) {
    add_unit(e, "aux-" + std::to_string(k), kAuxPoints).role = "aux";
    add_link(e, "main-2", "aux-" + std::to_string(k));
  }
  return e;
}

template <class F>
void timed(benchmark::State& state, double reference_ns, F&& f) {
  double best_ns = 1e300;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f());
    const auto t1 = std::chrono::steady_clock::now();
    best_ns = std::min(best_ns, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  state.counters["best_us"] = best_ns / 1e3;
  state.counters["reference_us"] = reference_ns / 1e3;
  state.counters["ratio"] = best_ns / reference_ns;
}

double write_ns(const qs::Screen& s) {
  return fastest_ns([&] { return qs::write_screen_compact(s); }, 20);
}

// The layout alone, or with its compact text.
void layout_case(benchmark::State& state, const qs::Screen& s, bool written) {
  const ql::ScreenLayout sample = ql::compute_layout(s);
  state.counters["nodes"] = static_cast<double>(sample.nodes.size());
  state.counters["edges"] = static_cast<double>(sample.edges.size());
  state.counters["errors"] = static_cast<double>(sample.geometry.errors.size());
  const double ref = write_ns(s);
  if (written)
    timed(state, ref, [&] { return quarn_core::record::to_compact(ql::compute_layout(s)); });
  else
    timed(state, ref, [&] { return ql::compute_layout(s); });
}

void BM_ComputeLayoutProcess(benchmark::State& state) {
  layout_case(state, process_screen(static_cast<std::size_t>(state.range(0))), false);
}
BENCHMARK(BM_ComputeLayoutProcess)
    ->Apply(halvane_bench::args<100, 200, 400>)
    ->Unit(benchmark::kMicrosecond);

void BM_LayoutShareProcess(benchmark::State& state) {
  layout_case(state, process_screen(static_cast<std::size_t>(state.range(0))), true);
}
BENCHMARK(BM_LayoutShareProcess)
    ->Apply(halvane_bench::args<100, 200, 400>)
    ->Unit(benchmark::kMicrosecond);

void BM_ComputeLayoutPortalGrid60(benchmark::State& state) { layout_case(state, portal_grid(), false); }
BENCHMARK(BM_ComputeLayoutPortalGrid60)->Unit(benchmark::kMicrosecond);

void BM_ComputeLayoutPortalHub60(benchmark::State& state) { layout_case(state, portal_hub(), false); }
BENCHMARK(BM_ComputeLayoutPortalHub60)->Unit(benchmark::kMicrosecond);

void BM_ComputeLayoutElectrical120Aux(benchmark::State& state) { layout_case(state, aux_screen(), false); }
BENCHMARK(BM_ComputeLayoutElectrical120Aux)->Unit(benchmark::kMicrosecond);

void BM_LayoutProcessFixture(benchmark::State& state) {
  static const qs::Screen s = screen_bench::bench_screen();
  const std::string text = qs::write_screen_file(s).value();
  const double decode = fastest_ns([&] { return qs::read_screen_text(text); }, 20);
  timed(state, decode, [&] { return ql::layout_process(s); });
}
BENCHMARK(BM_LayoutProcessFixture)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
