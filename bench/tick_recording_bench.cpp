// The recording at the end of one collection pass, step by step, on the
// program's engines over their files: 50 screens of 4 units of 25 simulated
// points (5,000 tags, one in ten calculated), 1,000 high rules tied to their
// point's unit of which 100 stay raised, one history group of all 5,000 tags
// whose changes stay inside its deadband (nothing written), and 200 OEE
// equipment, one per unit. One session watches every screen. The runtime's
// clock moves 2 s, the default collection interval, before every pass and
// every step that reads it.
//
// Each benchmark measures its anchor in the same run: the simulator pass of
// that project (`collect_once`, scheduled), whose last part the recording is.
// The steps are timed as `record_tick` runs them, one after the other:
// - EvaluateAlarms: `evaluate_alarms` with the pass's screens and snapshots,
//   its screen loading and calculated tags included; `load_share`,
//   `calc_share` and `engine_share` are the parts of it that loading the
//   project's screens, evaluating the calculated tags and the alarm engine's
//   evaluation take, each measured alone in that run;
// - LoadScreens: that screen loading alone;
// - HistoryStep, OeeStep: the engine call under its lock with the values,
//   statuses and alarms of an evaluation;
// - Broadcast: the publish of the 50 snapshots;
// - RecordTick: the whole step.
//
// Times are process CPU per iteration (the blocking pool's included), as the
// tick's budget counts them. Counters: pass_ms, the anchor's mean, and
// x_pass, the step's mean over it.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "collect/realtime/screen_live.hpp"
#include "pass_project.hpp"
#include "server/runtime/alarm_tick.hpp"
#include "server/runtime/calc_tags.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/config_reloads.hpp"
#include "server/runtime/live_channel.hpp"
#include "server/runtime/screen_subscription.hpp"
#include "support/manual_clock.hpp"
#include "support/smoke.hpp"

namespace {

using halvane::runtime::AlarmRules;
using halvane::runtime::AlarmTickOutput;
using halvane::runtime::CollectRuntime;
using halvane::runtime::HistoryGroups;
using halvane::runtime::LiveReceiver;
using pass_bench::cpu_seconds;
using pass_bench::Project;
using pass_bench::tag_name;
using quarn_collect::realtime::ScreenLive;
using quarn_core::alarm::AlarmRule;
using quarn_core::oee::OeeProjectConfig;
using quarn_core::screen::Screen;

// The smoke run keeps the proportions on a fortieth of the project.
const std::size_t kTags = halvane_bench::sized<std::size_t>(5000, 200);
const std::size_t kScreens = halvane_bench::sized<std::size_t>(50, 5);
constexpr std::size_t kUnitsPerScreen = 4;
const std::size_t kRules = halvane_bench::sized<std::size_t>(1000, 40);
constexpr double kPointValue = 50.0;  // the simulator walks within about ±1.5 of it
constexpr std::chrono::milliseconds kTick{2000};
// 2026-01-01 09:00 at +8 h: the day shift has 11 hours to run, more than a
// whole run of the benchmark moves the clock.
constexpr std::int64_t kStartMs = 1'767'229'200'000;
const int kAnchorPasses = halvane_bench::runs(5);
const int kPartRuns = halvane_bench::runs(20);

// A high rule on every fifth tag (never a calculated one), tied to the unit
// of its point; every tenth rule's limit lies below the simulated values, the
// others' above.
std::vector<AlarmRule> rules_of(const std::vector<Screen>& screens) {
  const std::size_t per_screen = kTags / kScreens;
  const std::size_t per_unit = per_screen / kUnitsPerScreen;
  std::vector<AlarmRule> out;
  for (std::size_t k = 0; k < kRules; ++k) {
    const std::size_t i = k * (kTags / kRules);
    AlarmRule r = halvane_test::rule_on(fmt::format("alm_{:04}", k), tag_name(i));
    r.threshold = k % 10 == 0 ? kPointValue - 45.0 : kPointValue + 45.0;
    r.deadband = 1.0;
    const Screen& screen = screens[i / per_screen];
    const auto& unit = screen.units[(i % per_screen) / per_unit];
    r.device_screen_id = screen.id;
    r.device_unit_id = unit.id;
    r.device_name = unit.name;
    out.push_back(std::move(r));
  }
  return out;
}

quarn_core::history::HistoryGroup steady_group(
    const std::vector<quarn_core::tag_table::TagDef>& tags) {
  std::vector<std::string> names;
  for (const auto& t : tags) names.push_back(t.name);
  auto g = halvane_test::group_named("grp_all", std::move(names));
  g.deadband = 1e6;
  g.min_interval_sec = 0;
  g.heartbeat_sec = 86400;
  return g;
}

OeeProjectConfig equipment_of_every_unit(const std::vector<Screen>& screens) {
  OeeProjectConfig config;
  for (const Screen& s : screens)
    for (const auto& u : s.units)
      config.equipments.push_back(halvane_test::equipment_of(s.id, u.id));
  return config;
}

template <class T>
const T& must(const std::shared_ptr<const T>& v, const char* what) {
  if (!v) throw std::runtime_error(what);
  return *v;
}

// The project, its runtime and one open session per screen, shared by every
// benchmark of the run; warmed up by a few passes, so that the alarms are
// raised, the history has its first samples and the equipment their segments.
struct Tick {
  halvane_test::ManualClock clock{kStartMs};
  Project project{pass_bench::Shape{.tags = kTags,
                                    .screens = kScreens,
                                    .units_per_screen = kUnitsPerScreen,
                                    .point_value = kPointValue,
                                    .clock = &clock,
                                    .engines = true}};
  AlarmRules rules;
  HistoryGroups groups;
  OeeProjectConfig oee;
  std::vector<LiveReceiver> sessions;
  std::vector<ScreenLive> last;  // what the last pass returned

  Tick() {
    const auto files = project.project_dir();
    files.alarms(rules_of(project.screens));
    files.history({steady_group(project.tags)});
    files.oee(equipment_of_every_unit(project.screens));
    rules = must(halvane::runtime::reload_alarm_rules(rt()), "alarms.json");
    groups = must(halvane::runtime::reload_history_config(rt()), "history.json");
    oee = must(halvane::runtime::reload_oee_config(rt()), "oee.json");
    {
      auto live = rt().live.lock();
      for (const Screen& s : project.screens) sessions.push_back((*live)[s.id].subscribe());
    }
    for (int i = 0; i < 3; ++i) (void)pass();
    if (active_alarms() != kRules / 10) throw std::runtime_error("unexpected alarm count");
  }

  CollectRuntime& rt() { return project.rt(); }

  std::size_t active_alarms() { return rt().alarms.lock()->active_alarms().size(); }

  // Each session reads what it was sent.
  void drain() {
    for (LiveReceiver& r : sessions)
      while (r.try_recv()) {
      }
  }

  // CPU seconds of one pass, the clock moved before it.
  double pass() {
    clock.advance(kTick);
    const double t0 = cpu_seconds();
    last = project.pass(true);
    const double cpu = cpu_seconds() - t0;
    drain();
    return cpu;
  }
  double mean_pass(int passes) {
    double sum = 0;
    for (int i = 0; i < passes; ++i) sum += pass();
    return sum / passes;
  }

  AlarmTickOutput evaluate(std::vector<ScreenLive>& snapshots) {
    return halvane::runtime::evaluate_alarms(
        rt(), project.tags, &rules,
        halvane::runtime::ScreensAndSnapshots{project.screens, snapshots});
  }
};

Tick& tick() {
  static Tick t;
  return t;
}

template <class F>
double mean_cpu(F&& f, int runs) {
  double sum = 0;
  for (int i = 0; i < runs; ++i) {
    const double t0 = cpu_seconds();
    benchmark::DoNotOptimize(f());
    sum += cpu_seconds() - t0;
  }
  return sum / runs;
}

// Times `step` after `prepare`, which stays out of the timing, as manual time;
// returns the step's mean CPU seconds and sets the anchor counters.
double measure(benchmark::State& state, double anchor, const std::function<void()>& prepare,
               const std::function<void()>& step) {
  double sum = 0;
  for (auto _ : state) {
    prepare();
    const double t0 = cpu_seconds();
    step();
    const double cpu = cpu_seconds() - t0;
    state.SetIterationTime(cpu);
    sum += cpu;
  }
  const double mean = sum / static_cast<double>(state.iterations());
  state.counters["pass_ms"] = anchor * 1e3;
  state.counters["x_pass"] = mean / anchor;
  return mean;
}

void BM_CollectPass(benchmark::State& state) {
  Tick& t = tick();
  const double anchor = t.mean_pass(kAnchorPasses);
  double sum = 0;
  for (auto _ : state) {
    const double cpu = t.pass();
    state.SetIterationTime(cpu);
    sum += cpu;
  }
  state.counters["pass_ms"] = anchor * 1e3;
  state.counters["x_pass"] = sum / static_cast<double>(state.iterations()) / anchor;
}

void BM_EvaluateAlarms(benchmark::State& state) {
  Tick& t = tick();
  const double anchor = t.mean_pass(kAnchorPasses);
  std::vector<ScreenLive> snapshots;
  const double mean = measure(
      state, anchor,
      [&] {
        t.clock.advance(kTick);
        snapshots = t.last;
      },
      [&] { benchmark::DoNotOptimize(t.evaluate(snapshots)); });
  CollectRuntime& rt = t.rt();
  const double load =
      mean_cpu([&] { return rt.screen_cache->load_screens(*rt.data_dir).has_value(); }, kPartRuns);
  const double calc = mean_cpu(
      [&] { return halvane::runtime::evaluate_calc_tags(rt, t.project.tags).size(); }, kPartRuns);
  const AlarmTickOutput out = t.evaluate(snapshots);
  const double engine = mean_cpu(
      [&] {
        t.clock.advance(kTick);
        const auto alarms = rt.alarms.lock();
        return alarms
            ->evaluate(t.rules, out.values, t.project.tags, out.device_statuses, t.clock.now_ms())
            .has_value();
      },
      kPartRuns);
  state.counters["load_share"] = load / mean;
  state.counters["calc_share"] = calc / mean;
  state.counters["engine_share"] = engine / mean;
  state.counters["active_alarms"] = static_cast<double>(t.active_alarms());
}

void BM_LoadScreens(benchmark::State& state) {
  Tick& t = tick();
  const double anchor = t.mean_pass(kAnchorPasses);
  CollectRuntime& rt = t.rt();
  std::size_t loaded = 0;
  measure(
      state, anchor, [] {},
      [&] {
        auto screens = rt.screen_cache->load_screens(*rt.data_dir);
        loaded = screens ? screens->screens.size() : 0;
      });
  if (loaded != kScreens) state.SkipWithError("screens missing");
}

void BM_HistoryStep(benchmark::State& state) {
  Tick& t = tick();
  const double anchor = t.mean_pass(kAnchorPasses);
  std::vector<ScreenLive> snapshots = t.last;
  const AlarmTickOutput out = t.evaluate(snapshots);
  std::uint64_t written = 0;
  measure(
      state, anchor, [&] { t.clock.advance(kTick); },
      [&] {
        const auto engine = t.rt().history.lock();
        auto done = engine->record_tick(t.groups, out.values, t.clock.now_ms());
        written += done ? *done : 0;
      });
  state.counters["rows_per_tick"] =
      static_cast<double>(written) / static_cast<double>(state.iterations());
}

void BM_OeeStep(benchmark::State& state) {
  Tick& t = tick();
  const double anchor = t.mean_pass(kAnchorPasses);
  std::vector<ScreenLive> snapshots = t.last;
  const AlarmTickOutput out = t.evaluate(snapshots);
  bool failed = false;
  measure(
      state, anchor, [&] { t.clock.advance(kTick); },
      [&] {
        // As the recording builds it: the devices of the active alarms.
        quarn_history::oee_store::AlarmDevices in_alarm;
        for (const auto& alarm : out.active_alarms)
          if (alarm.device_screen_id && alarm.device_unit_id)
            in_alarm.insert(*alarm.device_screen_id + "/" + *alarm.device_unit_id);
        const auto engine = t.rt().oee.lock();
        failed |= !engine->record_tick(t.oee, out.device_statuses, in_alarm, out.values,
                                          t.clock.now_ms());
      });
  if (failed) state.SkipWithError("OEE tick failed");
}

void BM_Broadcast(benchmark::State& state) {
  Tick& t = tick();
  const double anchor = t.mean_pass(kAnchorPasses);
  const std::vector<ScreenLive> snapshots = t.last;
  measure(
      state, anchor, [&] { t.drain(); },
      [&] {
        for (std::size_t i = 0; i < snapshots.size(); ++i)
          halvane::runtime::broadcast_changes(t.rt(), t.project.screens[i].id, snapshots[i]);
      });
  t.drain();
}

void BM_RecordTick(benchmark::State& state) {
  Tick& t = tick();
  const double anchor = t.mean_pass(kAnchorPasses);
  std::vector<ScreenLive> snapshots;
  halvane::runtime::PassFiles files;
  files.tags = std::make_shared<const std::vector<quarn_core::tag_table::TagDef>>(t.project.tags);
  files.rules = std::make_shared<const AlarmRules>(t.rules);
  files.history_groups = std::make_shared<const HistoryGroups>(t.groups);
  files.oee_config = std::make_shared<const OeeProjectConfig>(t.oee);
  measure(
      state, anchor,
      [&] {
        t.drain();
        t.clock.advance(kTick);
        snapshots = t.last;
      },
      [&] {
        halvane::runtime::record_tick(t.rt(), t.project.screens, snapshots, files);
      });
  t.drain();
}

BENCHMARK(BM_CollectPass)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvaluateAlarms)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadScreens)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryStep)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OeeStep)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Broadcast)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordTick)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
