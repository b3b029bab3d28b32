// The process-flow and electrical placers. The process layout of the
// generated screen of 200 units, 150 links and 20 parallel pairs is measured
// against the decode of the same screen's file text (`read_screen_text`),
// which every screen read runs before it. The electrical layout of a feeder
// with 120 auxiliary units is the worst case of the auxiliary lane: all but
// the first card find their place only by the search left of the right
// limit, and the last ones find none. Its reference is the process layout
// above, measured in the same run, so a search that grows badly with the
// row shows as a rising `ratio` (best time per call over the reference's).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>

#include "core/screen/screen_json.hpp"
#include "design/layout/electrical_layout.hpp"
#include "design/layout/process_layout.hpp"
#include "screen_fixture.hpp"
#include "support/fastest.hpp"

namespace {

namespace qs = quarn_core::screen;
namespace ql = quarn_design::layout;
using halvane_bench::fastest_ns;

constexpr std::size_t kAuxUnits = 120;
constexpr std::size_t kAuxPoints = 4;

const qs::Screen& process_screen() {
  static const qs::Screen s = screen_bench::bench_screen();
  return s;
}

// One 10 kV feeder at the right of three columns, every auxiliary unit fed by it.
const qs::Screen& aux_screen() {
  static const qs::Screen s = [] {
    qs::Screen e;
    e.id = "aux";
    e.archetype = "electrical";
    for (std::size_t k = 0; k < 3; ++k) {
      qs::Unit& u = e.units.emplace_back();
      u.id = "main-" + std::to_string(k);
      u.name = "进线 " + std::to_string(k);
      u.kind = k == 1 ? "breaker" : "transformer";
      u.order = static_cast<int>(k);
      u.voltage_kv = 10.0;
    }
    for (std::size_t k = 0; k < kAuxUnits; ++k) {
      qs::Unit& u = e.units.emplace_back();
      u.id = "aux-" + std::to_string(k);
      u.name = "辅助 " + std::to_string(k);
      u.role = "aux";
      for (std::size_t p = 0; p < kAuxPoints; ++p) u.points.push_back(screen_bench::bench_point(u.id, p));
      qs::Link& l = e.links.emplace_back();
      l.from = "main-2";
      l.to = u.id;
      l.medium = "power";
    }
    return e;
  }();
  return s;
}

double decode_ns() {
  static const double ns = [] {
    const std::string text = qs::write_screen_file(process_screen()).value();
    return fastest_ns([&] { return qs::read_screen_text(text); }, 20);
  }();
  return ns;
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

void BM_LayoutProcess(benchmark::State& state) {
  timed(state, decode_ns(), [] { return ql::layout_process(process_screen()); });
}
BENCHMARK(BM_LayoutProcess)->Unit(benchmark::kMicrosecond);

void BM_LayoutElectrical120Aux(benchmark::State& state) {
  const double reference_ns = fastest_ns([] { return ql::layout_process(process_screen()); }, 20);
  timed(state, reference_ns, [] { return ql::layout_electrical(aux_screen()); });
}
BENCHMARK(BM_LayoutElectrical120Aux)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
