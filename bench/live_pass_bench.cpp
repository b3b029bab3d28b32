// The whole collection pass as the loop runs it at plant size: the simulator
// over 10,000 and 100,000 bound tags on 20 screens of 4 units (one tag in
// ten calculated; point ids numbered per unit, so out of byte order as in
// real projects), then its recording on the program's engines: a high rule
// on every tenth tag tied to its point's unit (one in ten raised), one
// history group of every tag whose changes stay inside its deadband, one
// OEE equipment per unit, and one open session per screen that takes the
// text of every frame it is sent. The clock moves 1 s before every pass.
//
// Reference, measured in the same run: writing one value under each tag's
// name into a hash map. Counters: wall_ms and cpu_ms per pass, ns_per_tag
// (wall), baseline_ns_per_tag and x_baseline, their ratio; allocs_per_pass
// and allocs_per_screen of the steady passes; frame_bytes_mb, the text of one
// pass's frames, and frame_copy_ms, the fastest of five plain copies of that
// text into fresh strings: a floor under any pass that writes these bytes.
// With HALVANE_ALLOC_SITES=<n> set, three more passes are traced and their n
// busiest allocation sites printed to stderr.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "pass_project.hpp"
#include "server/runtime/collect_now.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/live_channel.hpp"
#include "support/alloc_counter.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/smoke.hpp"

namespace {

using halvane::runtime::LiveReceiver;
using pass_bench::cpu_seconds;
using pass_bench::Project;
using pass_bench::tag_name;
using quarn_core::screen::Screen;

constexpr std::size_t kScreens = 20;
constexpr std::size_t kUnitsPerScreen = 4;
constexpr double kPointValue = 50.0;
constexpr std::int64_t kStartMs = 1'767'229'200'000;  // 09:00 local, inside the day shift

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Wall nanoseconds per name of writing one value under each name into a
// hash map, over at least 50 ms.
double baseline_ns_per_tag(const std::vector<std::string>& names) {
  std::unordered_map<std::string, double> map;
  std::size_t rounds = 0;
  const double start = wall_seconds();
  double now = start;
  do {
    for (std::size_t i = 0; i < names.size(); ++i) map[names[i]] = static_cast<double>(i + rounds);
    benchmark::DoNotOptimize(map);
    ++rounds;
    now = wall_seconds();
  } while (now - start < 0.05);
  return (now - start) * 1e9 / static_cast<double>(rounds * names.size());
}

struct Plant {
  halvane_test::ManualClock clock{kStartMs};
  Project project;
  std::vector<LiveReceiver> sessions;
  std::vector<halvane::runtime::LiveMessage> last_frames;

  explicit Plant(std::size_t tags)
      : project(pass_bench::Shape{.tags = tags,
                                  .screens = kScreens,
                                  .units_per_screen = kUnitsPerScreen,
                                  .point_value = kPointValue,
                                  .clock = &clock,
                                  .engines = true,
                                  .numbered_ids = true}) {
    const std::size_t per_screen = tags / kScreens;
    const std::size_t per_unit = per_screen / kUnitsPerScreen;
    std::vector<quarn_core::alarm::AlarmRule> rules;
    for (std::size_t i = 0; i < tags; i += 10) {
      auto r = halvane_test::rule_on(fmt::format("alm_{:06}", i), tag_name(i));
      r.threshold = (i / 10) % 10 == 0 ? kPointValue - 45.0 : kPointValue + 45.0;
      r.deadband = 1.0;
      const Screen& screen = project.screens[i / per_screen];
      const auto& unit = screen.units[(i % per_screen) / per_unit];
      r.device_screen_id = screen.id;
      r.device_unit_id = unit.id;
      r.device_name = unit.name;
      rules.push_back(std::move(r));
    }
    std::vector<std::string> names;
    for (const auto& t : project.tags) names.push_back(t.name);
    auto group = halvane_test::group_named("grp_all", std::move(names));
    group.deadband = 1e6;
    group.min_interval_sec = 0;
    group.heartbeat_sec = 86400;
    quarn_core::oee::OeeProjectConfig oee;
    for (const Screen& s : project.screens)
      for (const auto& u : s.units) oee.equipments.push_back(halvane_test::equipment_of(s.id, u.id));
    const auto files = project.project_dir();
    files.alarms(rules);
    files.history({group});
    files.oee(oee);
    {
      auto live = project.rt().live.lock();
      for (const Screen& s : project.screens) sessions.push_back((*live)[s.id].subscribe());
    }
    for (int i = 0; i < 3; ++i) pass();
  }

  // With `keep`, the frames received are held in last_frames (which keeps
  // their snapshots from being reused by the next pass).
  void pass(bool keep = false) {
    clock.advance(std::chrono::seconds(1));
    halvane_test::run_awaitable(halvane::runtime::poll_screens(project.rt()));
    // As a socket sends it: the frame's text, encoded by its first reader.
    last_frames.assign(keep ? sessions.size() : 0, nullptr);
    for (std::size_t i = 0; i < sessions.size(); ++i)
      while (auto got = sessions[i].try_recv())
        if (const auto* frame = std::get_if<halvane::runtime::LiveMessage>(&*got)) {
          benchmark::DoNotOptimize((*frame)->text().size());
          if (keep) last_frames[i] = *frame;
        }
  }
};

// The fastest of five copies of the frames' texts into fresh strings, in ms.
double frame_copy_ms(const std::vector<halvane::runtime::LiveMessage>& frames) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::string> copies;
    copies.reserve(frames.size());
    const double start = wall_seconds();
    for (const auto& f : frames) copies.emplace_back(f ? f->text() : std::string());
    benchmark::DoNotOptimize(copies);
    best = std::min(best, (wall_seconds() - start) * 1e3);
  }
  return best;
}

void BM_LivePass(benchmark::State& state) {
  const auto tags = static_cast<std::size_t>(state.range(0));
  Plant plant(tags);
  const std::uint64_t allocs = halvane_bench::allocation_count();
  const double cpu0 = cpu_seconds();
  const double wall0 = wall_seconds();
  for (auto _ : state) plant.pass();
  const double wall = wall_seconds() - wall0;
  const double cpu = cpu_seconds() - cpu0;
  const auto passes = static_cast<double>(state.iterations());
  const double allocs_per_pass =
      static_cast<double>(halvane_bench::allocation_count() - allocs) / passes;
  if (const char* sites = std::getenv("HALVANE_ALLOC_SITES")) {
    halvane_bench::trace_allocations(true);
    for (int i = 0; i < 3; ++i) plant.pass();
    halvane_bench::trace_allocations(false);
    halvane_bench::print_allocation_sites(static_cast<std::size_t>(std::atoi(sites)), 3);
  }
  plant.pass(true);
  std::vector<std::string> names;
  for (const auto& t : plant.project.tags) names.push_back(t.name);
  const double per_tag = wall * 1e9 / (passes * static_cast<double>(tags));
  const double baseline = baseline_ns_per_tag(names);
  state.counters["wall_ms"] = wall * 1e3 / passes;
  state.counters["cpu_ms"] = cpu * 1e3 / passes;
  state.counters["ns_per_tag"] = per_tag;
  state.counters["baseline_ns_per_tag"] = baseline;
  state.counters["x_baseline"] = per_tag / baseline;
  state.counters["allocs_per_pass"] = allocs_per_pass;
  state.counters["allocs_per_screen"] = allocs_per_pass / static_cast<double>(kScreens);
  std::size_t frame_bytes = 0;
  for (const auto& f : plant.last_frames)
    if (f) frame_bytes += f->text().size();
  state.counters["frame_bytes_mb"] = static_cast<double>(frame_bytes) / 1e6;
  state.counters["frame_copy_ms"] = frame_copy_ms(plant.last_frames);
  if (plant.project.rt().alarms.lock()->active_alarms().size() != tags / 100)
    state.SkipWithError("unexpected alarm count");
}
BENCHMARK(BM_LivePass)->Apply(halvane_bench::args<10000, 100000>)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
