// The reference index and what is built on it, over one large project: 20,000
// tags (2,000 calculated), 50 screens of 200 points, 1,000 alarm rules, 100
// history groups and 200 monitored equipments.
//
// Nothing is cached: every tag list, impact request and rename preview builds
// the index after decoding the project files. So the reference for the index
// is that decode, measured in the same run: tags.json and the 50 screen files
// read with the record readers. `ratio` = index / decode (target: at most 1).
// The rename preview of 500 names and the rewrite of one name report `ratio`
// against one index build over the same project.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/record/read.hpp"
#include "core/screen/screen_json.hpp"
#include "core/tag_table/batch_rename.hpp"
#include "core/tag_table/tag_def.hpp"
#include "support/fastest.hpp"
#include "support/smoke.hpp"
#include "tags/batch/rename_plan.hpp"
#include "tags/refs/references.hpp"
#include "tags/refs/rename.hpp"

namespace {

namespace qc = quarn_core;
using qc::tag_table::TagDef;
using halvane_bench::fastest_ns;

const std::size_t kIo = halvane_bench::sized<std::size_t>(18000, 180);
const std::size_t kCalc = halvane_bench::sized<std::size_t>(2000, 20);
const std::size_t kScreens = halvane_bench::sized<std::size_t>(50, 2);
constexpr std::size_t kUnitsPerScreen = 20;
constexpr std::size_t kPointsPerUnit = 10;  // 200 points a screen, plus 20 status tags
const std::size_t kRules = halvane_bench::sized<std::size_t>(1000, 10);
const std::size_t kGroups = halvane_bench::sized<std::size_t>(100, 2);
const std::size_t kEquipment = halvane_bench::sized<std::size_t>(200, 4);
const std::size_t kRenames = halvane_bench::sized<std::size_t>(500, 5);

std::string io_name(std::size_t i) { return fmt::format("Line{}_AI{:05}", i % 9, i % kIo); }

struct Project {
  std::vector<TagDef> tags;
  std::vector<qc::screen::Screen> screens;
  std::vector<qc::alarm::AlarmRule> rules;
  std::vector<qc::history::HistoryGroup> groups;
  std::vector<qc::oee::EquipmentOeeConfig> equipments;
  std::string tags_text;
  std::vector<std::string> screen_texts;

  // Built outside the timed loops, so they measure the library alone.
  [[nodiscard]] qc::project::ProjectView view() const {
    qc::project::ProjectView v{.tags = tags, .screens = screens, .rules = rules, .groups = groups};
    v.oee.equipments = equipments;
    return v;
  }
};

Project big_project() {
  Project p;
  for (std::size_t i = 0; i < kIo; ++i) {
    TagDef& t = p.tags.emplace_back();
    t.name = io_name(i);
    t.desc = fmt::format("{} 号测点", i);
    t.address = fmt::format("4{:04}", i % 10000);
    t.unit = "℃";
  }
  for (std::size_t i = 0; i < kCalc; ++i) {
    TagDef& t = p.tags.emplace_back();
    t.name = fmt::format("Calc{:04}", i);
    t.kind = qc::tag_table::TagKind::calc;
    t.desc = i % 2 ? "合计" : "";
    t.expression = fmt::format("({} + {}) * 0.5 - max({}, {})", io_name(i * 7), io_name(i * 7 + 1),
                               io_name(i * 7 + 2), io_name(i * 7 + 3));
  }
  for (std::size_t s = 0; s < kScreens; ++s) {
    qc::screen::Screen& screen = p.screens.emplace_back();
    screen.id = fmt::format("screen{:02}", s);
    screen.title = fmt::format("{} 号车间", s);
    screen.archetype = "process";
    for (std::size_t u = 0; u < kUnitsPerScreen; ++u) {
      qc::screen::Unit& unit = screen.units.emplace_back();
      unit.id = fmt::format("u{}", u);
      unit.name = fmt::format("{} 号泵", u);
      unit.status_tag = io_name(s * 211 + u);
      for (std::size_t k = 0; k < kPointsPerUnit; ++k) {
        const std::size_t n = (s * kUnitsPerScreen + u) * kPointsPerUnit + k;
        qc::screen::PointDef& point = unit.points.emplace_back();
        point.id = fmt::format("p{}", k);
        point.label = fmt::format("测点 {}", k);
        point.unit = "MPa";
        point.value = 1.5;
        point.tag = io_name(n * 3);
      }
    }
  }
  for (std::size_t i = 0; i < kRules; ++i) {
    qc::alarm::AlarmRule& r = p.rules.emplace_back();
    r.id = fmt::format("r{}", i);
    r.name = fmt::format("规则 {}", i);
    r.tag = io_name(i * 11);
    r.threshold = 80.5;
    r.snapshot_tags = {io_name(i * 11 + 1), io_name(i * 11 + 2)};
  }
  for (std::size_t g = 0; g < kGroups; ++g) {
    qc::history::HistoryGroup& group = p.groups.emplace_back();
    group.id = fmt::format("g{}", g);
    group.name = fmt::format("分组 {}", g);
    for (std::size_t k = 0; k < 20; ++k) group.tags.push_back(io_name(g * 20 + k));
  }
  for (std::size_t e = 0; e < kEquipment; ++e) {
    qc::oee::EquipmentOeeConfig& eq = p.equipments.emplace_back();
    eq.id = fmt::format("e{}", e);
    eq.device_name = fmt::format("设备 {}", e);
    eq.run_tag = io_name(e * 5);
    eq.stop_tag = io_name(e * 5 + 1);
    eq.output_tag = io_name(e * 5 + 3);
  }
  p.tags_text = *qc::tag_table::tags_document(p.tags);
  for (const auto& s : p.screens) p.screen_texts.push_back(*qc::screen::write_screen_file(s));
  return p;
}

// What a request pays before the index: the project files decoded.
std::size_t decode(const Project& p) {
  std::size_t n = qc::record::from_text<std::vector<TagDef>>(p.tags_text)->size();
  for (const std::string& text : p.screen_texts) {
    n += qc::record::from_text<qc::screen::Screen>(text)->units.size();
  }
  return n;
}

template <class F>
void run(benchmark::State& state, double reference_ns, F&& f) {
  const double best_ns = halvane_bench::best_of_loop(state, [&] { return f(); });
  state.counters["reference_ms"] = reference_ns / 1e6;
  state.counters["ratio"] = best_ns / reference_ns;
}

void BM_CollectAllReferences(benchmark::State& state) {
  const Project p = big_project();
  const auto view = p.view();
  const double decode_ns = fastest_ns([&] { return decode(p); }, 3);
  std::size_t keys = 0;
  run(state, decode_ns, [&] {
    auto index = quarn_tags::refs::collect_all_references(view);
    keys = index.size();
    return index.size();
  });
  state.counters["keys"] = static_cast<double>(keys);
}
BENCHMARK(BM_CollectAllReferences)->Unit(benchmark::kMillisecond);

void BM_PreviewBatchRename500(benchmark::State& state) {
  const Project p = big_project();
  qc::tag_table::BatchRenameRequest request;
  for (std::size_t i = 0; i < kRenames; ++i) request.names.push_back(p.tags[i * 31].name);
  request.find = "AI";
  request.replace = "TI";
  const auto view = p.view();
  const double index_ns =
      fastest_ns([&] { return quarn_tags::refs::collect_all_references(view).size(); }, 3);
  run(state, index_ns, [&] {
    return quarn_tags::batch::preview_batch_rename_all(request, view).total_refs_affected;
  });
}
BENCHMARK(BM_PreviewBatchRename500)->Unit(benchmark::kMillisecond);

// One name back and forth, so every call does the same work on the same project.
void BM_ApplyRenameReferences(benchmark::State& state) {
  Project p = big_project();
  const auto view = p.view();
  const double index_ns =
      fastest_ns([&] { return quarn_tags::refs::collect_all_references(view).size(); }, 3);
  const std::string a = io_name(0), b = "Renamed_AI00000";
  bool forward = true;
  run(state, index_ns, [&] {
    auto touched = quarn_tags::refs::apply_rename_references(forward ? a : b, forward ? b : a,
                                                             p.tags, p.screens);
    forward = !forward;
    return touched->size();
  });
}
BENCHMARK(BM_ApplyRenameReferences)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
