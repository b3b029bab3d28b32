// The layout core on the generated screen of 200 units and 150 links: lane
// assignment, edge routing over a hand-made grid of unit boxes, and the
// geometry check of those cards. Every screen read decodes the screen and then
// lays it out, so each one's reference is the decode of the same screen's file
// text (`read_screen_text`), measured in the same run; `ratio` is the best
// time per call over the reference's.
//
// The geometry check compares every pair of cards by design; at 2,000 cards
// its reference is the same check of 200 cards, so `ratio` sits near 100 (the
// pair count grows 100-fold) and a worse-than-quadratic slip shows.
// `allocs_per_call` stays linear in the cards: no allocation per pair.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>

#include "core/screen/screen_json.hpp"
#include "design/layout/anchors.hpp"
#include "design/layout/check_geometry.hpp"
#include "design/layout/lanes.hpp"
#include "design/layout/route_edges.hpp"
#include "screen_fixture.hpp"
#include "support/alloc_counter.hpp"
#include "support/fastest.hpp"
#include "support/smoke.hpp"

namespace {

namespace qs = quarn_core::screen;
namespace ql = quarn_design::layout;
using halvane_bench::fastest_ns;

const qs::Screen& screen() {
  static const qs::Screen s = screen_bench::bench_screen();
  return s;
}

const std::string& file_text() {
  static const std::string t = qs::write_screen_file(screen()).value();
  return t;
}

double decode_ns() {
  static const double ns = fastest_ns([] { return qs::read_screen_text(file_text()); }, 20);
  return ns;
}

// Cards of 30 x 16 edge to edge, 50 to a row: all on the stage up to 2,000,
// none overlapping, each one small enough to be warned about.
ql::Rect grid_rect(std::size_t k) {
  return {static_cast<double>(k % 50) * 30.0, static_cast<double>(k / 50) * 16.0, 30.0, 16.0};
}

ql::ScreenLayout cards(std::size_t n) {
  ql::ScreenLayout l;
  l.stage = {ql::kStageWidth, ql::kStageHeight};
  for (std::size_t k = 0; k < n; ++k)
    l.nodes.push_back({.id = "unit-" + std::to_string(k), .unit = {}, .style = "process_unit", .rect = grid_rect(k)});
  return l;
}

// The bench screen's units on a 20 x 10 grid with gaps, so that rightward,
// leftward and vertical rules and the obstacle test all run.
const ql::AnchorMap& anchors() {
  static const ql::AnchorMap m = [] {
    ql::AnchorMap a;
    for (std::size_t k = 0; k < screen().units.size(); ++k)
      a.put(screen().units[k].id, ql::Rect{static_cast<double>(k % 20) * 74.0 + 4.0,
                                           static_cast<double>(k / 20) * 62.0 + 4.0, 60.0, 50.0});
    return a;
  }();
  return m;
}

template <class F>
void timed(benchmark::State& state, double reference_ns, F&& f) {
  const double best_ns = halvane_bench::best_of_loop(state, [&] { return f(); });
  state.counters["best_us"] = best_ns / 1e3;
  state.counters["reference_us"] = reference_ns / 1e3;
  state.counters["ratio"] = best_ns / reference_ns;
}

void BM_PlaceLanes(benchmark::State& state) {
  timed(state, decode_ns(), [] { return ql::place_lanes(screen()); });
}
BENCHMARK(BM_PlaceLanes)->Unit(benchmark::kMicrosecond);

void BM_RouteEdges(benchmark::State& state) {
  const ql::AliasMap aliases;
  timed(state, decode_ns(), [&] { return ql::route_edges(screen().links, anchors(), aliases); });
}
BENCHMARK(BM_RouteEdges)->Unit(benchmark::kMicrosecond);

void BM_CheckGeometry(benchmark::State& state) {
  const ql::ScreenLayout layout = cards(screen().units.size());
  timed(state, decode_ns(), [&] { return ql::check_geometry(layout); });
}
BENCHMARK(BM_CheckGeometry)->Unit(benchmark::kMicrosecond);

// The three together, as one screen read runs them after the decode.
void BM_LayoutCore(benchmark::State& state) {
  const ql::AliasMap aliases;
  ql::ScreenLayout layout = cards(screen().units.size());
  timed(state, decode_ns(), [&] {
    const ql::LaneMap lanes = ql::place_lanes(screen());
    ql::RoutedEdges routed = ql::route_edges(screen().links, anchors(), aliases);
    layout.edges = std::move(routed.edges);
    return lanes.size() + ql::check_geometry(layout).errors.size();
  });
}
BENCHMARK(BM_LayoutCore)->Unit(benchmark::kMicrosecond);

void BM_CheckGeometry2000Cards(benchmark::State& state) {
  const ql::ScreenLayout small = cards(200);
  const ql::ScreenLayout large = cards(halvane_bench::sized(2000, 400));
  const double reference_ns = fastest_ns([&] { return ql::check_geometry(small); }, 20);
  const auto before = halvane_bench::allocation_count();
  std::size_t calls = 0;
  timed(state, reference_ns, [&] {
    ++calls;
    return ql::check_geometry(large);
  });
  state.counters["allocs_per_call"] =
      static_cast<double>(halvane_bench::allocation_count() - before) / static_cast<double>(std::max<std::size_t>(calls, 1));
}
BENCHMARK(BM_CheckGeometry2000Cards)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
