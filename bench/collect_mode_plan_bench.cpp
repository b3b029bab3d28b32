// The collect-mode planner over a large project: 10,000 tags (2,000 of them
// calculated, formulas nested three deep), 500 alarm rules, 100 history
// groups, 200 monitored equipment and 100 screens of 100 points, on four
// channels. The collection tick runs it twice and the channel list once more,
// with nothing cached between calls.
//
// The reference is the least any planner does over the same project: every
// tag, rule, group, equipment and point name visited once into ordered sets.
// `ratio` is the planner's time per call over the reference's, both measured
// in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/runtime/collect_mode_plan.hpp"
#include "support/fastest.hpp"

namespace {

namespace qc = quarn_core;
using qc::tag_table::CollectPolicy;
using qc::tag_table::TagDef;
using qc::tag_table::TagKind;
using quarn_collect::realtime::CollectConfig;

constexpr std::size_t kIo = 8000;
constexpr std::size_t kCalc = 2000;
constexpr std::size_t kRules = 500;
constexpr std::size_t kGroups = 100;
constexpr std::size_t kEquipment = 200;
constexpr std::size_t kScreens = 100;
constexpr std::size_t kUnitsPerScreen = 10;
constexpr std::size_t kPointsPerUnit = 10;

std::string io_name(std::size_t i) { return fmt::format("Line{}_Io{:05}", i % 7, i % kIo); }
std::string calc_name(std::size_t i) { return fmt::format("Calc{:04}", i % kCalc); }

struct Project {
  std::vector<TagDef> tags;
  std::vector<qc::screen::Screen> screens;
  std::vector<qc::alarm::AlarmRule> rules;
  std::vector<qc::history::HistoryGroup> groups;
  qc::oee::OeeProjectConfig oee;
  CollectConfig config;
};

// Calc tags come in chains of three: the first reads io tags, the second the
// first, the third the second, so a rule on the third reaches io tags two
// formulas down.
std::string formula(std::size_t i) {
  switch (i % 3) {
    case 0:
      return fmt::format("{} + {} * 2", io_name(i * 3), io_name(i * 3 + 1));
    case 1:
      return fmt::format("({} - {}) / 2", calc_name(i - 1), io_name(i * 3 + 2));
    default:
      return fmt::format("max({}, {}) + 1", calc_name(i - 1), calc_name(i - 2));
  }
}

// Every fifth rule, group entry and point names a calc tag; points also name
// tags the table lacks and system tags.
std::string reference(std::size_t i) {
  if (i % 5 == 0) return calc_name(i * 7 + 2);
  return io_name(i * 13);
}

Project big_project() {
  Project p;
  const char* channel_ids[] = {"plc1", "plc2", "gw1", "sim1"};
  for (const char* id : channel_ids) {
    qc::channel::ChannelConfig& c = p.config.channels.emplace_back();
    c.id = id;
    c.kind = std::string_view(id) == "sim1"  ? qc::channel::ChannelKind::sim
             : std::string_view(id) == "gw1" ? qc::channel::ChannelKind::ulto
                                             : qc::channel::ChannelKind::plugin_driver;
  }
  p.config.channels[1].collect_mode_override = CollectPolicy::proactive;
  const CollectPolicy policies[] = {CollectPolicy::auto_, CollectPolicy::auto_,
                                    CollectPolicy::reactive, CollectPolicy::proactive,
                                    CollectPolicy::on_demand};
  for (std::size_t i = 0; i < kIo; ++i) {
    TagDef& t = p.tags.emplace_back();
    t.name = io_name(i);
    t.collect_mode = policies[i % 5];
    if (i % 4 != 3) t.channel_id = channel_ids[i % 4];
  }
  for (std::size_t i = 0; i < kCalc; ++i) {
    TagDef& t = p.tags.emplace_back();
    t.name = calc_name(i);
    t.kind = TagKind::calc;
    t.expression = formula(i);
  }
  for (std::size_t i = 0; i < kRules; ++i) {
    qc::alarm::AlarmRule& r = p.rules.emplace_back();
    r.id = fmt::format("r{}", i);
    r.tag = reference(i);
    r.snapshot_tags = {io_name(i * 3 + 5), io_name(i * 3 + 6)};
    r.enabled = i % 10 != 0;
  }
  for (std::size_t g = 0; g < kGroups; ++g) {
    qc::history::HistoryGroup& group = p.groups.emplace_back();
    group.id = fmt::format("g{}", g);
    for (std::size_t k = 0; k < 20; ++k) group.tags.push_back(reference(g * 20 + k + 3));
  }
  for (std::size_t e = 0; e < kEquipment; ++e) {
    qc::oee::EquipmentOeeConfig& eq = p.oee.equipments.emplace_back();
    eq.id = fmt::format("e{}", e);
    eq.run_tag = io_name(e * 5 + 100);
    eq.stop_tag = io_name(e * 5 + 101);
    eq.alarm_tag = io_name(e * 5 + 102);
    eq.output_tag = reference(e * 5 + 103);
    eq.reject_tag = io_name(e * 5 + 104);
  }
  for (std::size_t s = 0; s < kScreens; ++s) {
    qc::screen::Screen& screen = p.screens.emplace_back();
    screen.id = fmt::format("screen{:03}", s);
    for (std::size_t u = 0; u < kUnitsPerScreen; ++u) {
      qc::screen::Unit& unit = screen.units.emplace_back();
      unit.id = fmt::format("u{}", u);
      unit.status_tag = io_name(s * 40 + u + 4000);
      for (std::size_t k = 0; k < kPointsPerUnit; ++k) {
        const std::size_t n = (s * kUnitsPerScreen + u) * kPointsPerUnit + k;
        qc::screen::PointDef& point = unit.points.emplace_back();
        point.id = fmt::format("p{}", k);
        point.tag = n % 50 == 7   ? fmt::format("Ghost{}", n)
                    : n % 50 == 9 ? std::string("System_Time")
                                  : reference(n);
      }
    }
  }
  return p;
}

// Every name of the project once into ordered sets, nothing decided.
std::size_t reference_pass(const Project& p) {
  std::set<std::string> tags;
  std::set<std::string> refs;
  std::set<std::string> on_screens;
  for (const TagDef& t : p.tags) tags.insert(t.name);
  for (const auto& r : p.rules) {
    refs.insert(r.tag);
    refs.insert(r.snapshot_tags.begin(), r.snapshot_tags.end());
  }
  for (const auto& g : p.groups) refs.insert(g.tags.begin(), g.tags.end());
  for (const auto& e : p.oee.equipments) {
    for (const auto* signal : {&e.run_tag, &e.stop_tag, &e.alarm_tag, &e.output_tag, &e.reject_tag})
      if (*signal) refs.insert(**signal);
  }
  for (const auto& s : p.screens) {
    s.visit_points([&](const qc::screen::PointWithOwnerRef& e) {
      if (e.point.tag) on_screens.insert(*e.point.tag);
    });
    for (const auto& u : s.units)
      if (u.status_tag) on_screens.insert(*u.status_tag);
  }
  return tags.size() + refs.size() + on_screens.size();
}

halvane::runtime::CollectModePlan plan(const Project& p) {
  return halvane::runtime::plan_collect_modes(p.tags, p.screens, p.rules, p.groups, &p.oee,
                                               p.config);
}

using halvane_bench::fastest_ns;

void BM_PlanCollectModes(benchmark::State& state) {
  const Project p = big_project();
  const double reference_ns = fastest_ns([&] { return reference_pass(p); }, 5);
  std::size_t planned = 0;
  double best_ns = 1e300;
  for (auto _ : state) {
    // Freeing the plan counts, as freeing the reference's sets does.
    const auto t0 = std::chrono::steady_clock::now();
    {
      auto result = plan(p);
      planned = result.decisions.size();
      benchmark::DoNotOptimize(result);
    }
    const auto t1 = std::chrono::steady_clock::now();
    best_ns = std::min(best_ns, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  state.counters["decisions"] = static_cast<double>(planned);
  state.counters["reference_us"] = reference_ns / 1000.0;
  state.counters["ratio"] = best_ns / reference_ns;
}
BENCHMARK(BM_PlanCollectModes)->Unit(benchmark::kMillisecond);

void BM_ReferenceVisitIntoSets(benchmark::State& state) {
  const Project p = big_project();
  for (auto _ : state) benchmark::DoNotOptimize(reference_pass(p));
}
BENCHMARK(BM_ReferenceVisitIntoSets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
