// The batch rename apply over one large project held in memory, without the
// save: 200 names over 20,000 tags (2,000 calculated), 50 screens of 200
// points and 1,000 alarm rules. That is 400 rewrite steps (old to temporary,
// temporary to new), each over every screen and formula.
//
// The reference, measured in the same run, is one collect_all_references
// over the same project: one whole scan. `ratio` = apply / scan. The plan of
// the same 200 names is measured beside it, so the share of the two rewrite
// passes in a whole request shows.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/tag_table/batch_rename.hpp"
#include "core/tag_table/tag_def.hpp"
#include "server/changes/tag_batch_changes.hpp"
#include "support/fastest.hpp"
#include "support/smoke.hpp"
#include "tags/batch/rename_plan.hpp"
#include "tags/refs/references.hpp"

namespace {

namespace qc = quarn_core;
using halvane_bench::fastest_ns;
using qc::tag_table::TagDef;

const std::size_t kIo = halvane_bench::sized<std::size_t>(18000, 180);
const std::size_t kCalc = halvane_bench::sized<std::size_t>(2000, 20);
const std::size_t kScreens = halvane_bench::sized<std::size_t>(50, 2);
constexpr std::size_t kUnitsPerScreen = 20;
constexpr std::size_t kPointsPerUnit = 10;  // 200 points a screen
const std::size_t kRules = halvane_bench::sized<std::size_t>(1000, 10);
const std::size_t kRenames = halvane_bench::sized<std::size_t>(200, 2);

std::string io_name(std::size_t i) { return fmt::format("Line{}_AI{:05}", i % 9, i % kIo); }

struct Project {
  quarn_core::project::ProjectView view;

  [[nodiscard]] std::size_t scan() const {
    return quarn_tags::refs::collect_all_references(view).size();
  }
};

Project big_project() {
  Project p;
  for (std::size_t i = 0; i < kIo; ++i) {
    TagDef& t = p.view.tags.emplace_back();
    t.name = io_name(i);
    t.address = fmt::format("4{:04}", i % 10000);
  }
  for (std::size_t i = 0; i < kCalc; ++i) {
    TagDef& t = p.view.tags.emplace_back();
    t.name = fmt::format("Calc{:04}", i);
    t.kind = qc::tag_table::TagKind::calc;
    t.expression = fmt::format("({} + {}) * 0.5 - max({}, {})", io_name(i * 7), io_name(i * 7 + 1),
                               io_name(i * 7 + 2), io_name(i * 7 + 3));
  }
  for (std::size_t s = 0; s < kScreens; ++s) {
    qc::screen::Screen& screen = p.view.screens.emplace_back();
    screen.id = fmt::format("screen{:02}", s);
    for (std::size_t u = 0; u < kUnitsPerScreen; ++u) {
      qc::screen::Unit& unit = screen.units.emplace_back();
      unit.id = fmt::format("u{}", u);
      unit.status_tag = io_name(s * 211 + u);
      for (std::size_t k = 0; k < kPointsPerUnit; ++k) {
        const std::size_t n = (s * kUnitsPerScreen + u) * kPointsPerUnit + k;
        qc::screen::PointDef& point = unit.points.emplace_back();
        point.id = fmt::format("p{}", k);
        point.tag = io_name(n * 3);
      }
    }
  }
  for (std::size_t i = 0; i < kRules; ++i) {
    qc::alarm::AlarmRule& r = p.view.rules.emplace_back();
    r.id = fmt::format("r{}", i);
    r.tag = io_name(i * 11);
    r.snapshot_tags = {io_name(i * 11 + 1), io_name(i * 11 + 2)};
  }
  return p;
}

// Every 90th io tag, so the names reach screens, formulas and rules.
qc::tag_table::BatchRenameRequest request_of(const Project& p) {
  qc::tag_table::BatchRenameRequest request;
  for (std::size_t i = 0; i < kRenames; ++i) request.names.push_back(p.view.tags[i * 90].name);
  request.suffix = "_n";
  return request;
}

template <class F>
void run(benchmark::State& state, double reference_ns, F&& f) {
  const double best_ns = halvane_bench::best_of_loop(state, [&] { return f(); });
  state.counters["reference_ms"] = reference_ns / 1e6;
  state.counters["ratio"] = best_ns / reference_ns;
}

// Forward and back in turn, so every call does the same work on the same
// project without copying it.
void BM_BatchRenameApply200(benchmark::State& state) {
  Project p = big_project();
  const double scan_ns = fastest_ns([&] { return p.scan(); }, 3);
  halvane::changes::RenameCopies copies = halvane::changes::copies_of(p.view);
  std::vector<halvane::changes::RenamePair> forward, back;
  for (const std::string& name : request_of(p).names) {
    forward.emplace_back(name, name + "_n");
    back.emplace_back(name + "_n", name);
  }
  bool ahead = true;
  std::size_t screens = 0;
  run(state, scan_ns, [&] {
    auto applied = halvane::changes::apply_batch_rename(ahead ? forward : back, 1, copies);
    ahead = !ahead;
    screens = applied ? applied->touched_screens.size() : 0;
    return screens;
  });
  state.counters["touched_screens"] = static_cast<double>(screens);
}
BENCHMARK(BM_BatchRenameApply200)->Unit(benchmark::kMillisecond);

void BM_BatchRenamePlan200(benchmark::State& state) {
  const Project p = big_project();
  const double scan_ns = fastest_ns([&] { return p.scan(); }, 3);
  const auto request = request_of(p);
  run(state, scan_ns, [&] {
    return quarn_tags::batch::preview_batch_rename_all(request, p.view).total_refs_affected;
  });
}
BENCHMARK(BM_BatchRenamePlan200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
