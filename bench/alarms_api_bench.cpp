// The two alarm reads the console polls, in-process over the real engine:
//
// - GET /api/alarms/active with 5,000 active alarms and 1,000 rules in the
//   rule file. The reference is what the reply cannot avoid: the active list
//   copied out under the engine lock and written as compact JSON. The ratio
//   shows what the summary, the shelves, the history total and the rule
//   count add.
// - GET /api/alarms/devices over 50 screens of 40 units, every screen with a
//   stored snapshot. The reference is load_all_screens of the same project;
//   the ratio shows what the bindings add, one store lock per unit included.
//
// `ratio` is the best time per call over the reference's, both measured in
// the same run.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "alarm_fixture.hpp"
#include "collect/realtime/screen_live.hpp"
#include "core/clock.hpp"
#include "core/record/write.hpp"
#include "core/screen/screen_json.hpp"
#include "server/alarms_api/alarm_endpoints.hpp"
#include "server/alarms_api/device_status.hpp"
#include "server/app/build_app.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/project/project_file_cache.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "support/fastest.hpp"
#include "support/run_awaitable.hpp"
#include "support/smoke.hpp"

namespace {

namespace fs = std::filesystem;
namespace qs = quarn_core::screen;
namespace hp = halvane::project;

const std::size_t kActive = halvane_bench::sized<std::size_t>(5'000, 250);
const std::size_t kRules = halvane_bench::sized<std::size_t>(1'000, 50);
const std::size_t kScreens = halvane_bench::sized<std::size_t>(50, 3);
constexpr std::size_t kUnits = 40;

struct Project {
  fs::path root;
  std::shared_ptr<halvane::AppState> state;

  Project() {
    std::string pattern = (fs::temp_directory_path() / "halvane-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    const fs::path data = root / "data";
    write_screens(data);
    const alarm_bench::RuleSet set(kActive, 90.0);
    std::vector<hp::AlarmRule> file(set.rules.begin(), set.rules.begin() + kRules);
    halvane::project::ProjectFileCache seeded;
    alarm_bench::must(hp::save_tags(data, set.tags, seeded));
    alarm_bench::must(hp::save_alarm_rules(data, file, seeded));
    // The program's engines, as start-up opens them.
    auto built = halvane::runtime::build_state(data, std::nullopt, "console", {});
    if (!built) throw std::runtime_error(built.error().joined());
    state = std::move(*built);
    halvane::runtime::CollectRuntime& rt = *state->runtime;

    // Every rule raised at once; the devices left out so no status skips one.
    std::vector<hp::AlarmRule> raised = set.rules;
    for (auto& r : raised) {
      r.device_screen_id.reset();
      r.device_unit_id.reset();
    }
    alarm_bench::must(
        rt.alarms.lock()->evaluate(raised, set.latest, set.tags, {}, rt.clock.now_ms()));
    if (halvane::runtime::active_alarms(rt).size() != kActive)
      throw std::runtime_error("the alarms were not raised");
    // Every screen collected, as the running loop leaves them.
    auto store = rt.realtime.lock();
    for (std::size_t s = 0; s < kScreens; ++s) {
      quarn_collect::realtime::ScreenLive live;
      for (std::size_t u = 0; u < kUnits; ++u) {
        auto& unit = live.units["unit-" + std::to_string(u)];
        unit.id = "unit-" + std::to_string(u);
        unit.status = u % 3 == 0 ? "stop" : "run";
      }
      store->replace_snapshot("screen-" + std::to_string(s), std::move(live));
    }
    rt.alarms_evaluated.store(true);
  }
  ~Project() {
    state.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;

  static void write_screens(const fs::path& data) {
    for (std::size_t s = 0; s < kScreens; ++s) {
      qs::Screen screen;
      screen.id = "screen-" + std::to_string(s);
      screen.title = "工艺画面 " + std::to_string(s);
      screen.archetype = "process";
      for (std::size_t u = 0; u < kUnits; ++u) {
        qs::Unit& unit = screen.units.emplace_back();
        unit.id = "unit-" + std::to_string(u);
        unit.name = "设备 " + std::to_string(u);
        unit.kind = "pump";
        unit.status_tag = "Line0.TT" + std::to_string(10'000 + u);
        unit.status_map = {{"0", "stop"}, {"1", "run"}};
      }
      const fs::path file = data / "project" / "screens" / screen.id / "screen.json";
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << *qs::write_screen_file(screen) << "\n";
    }
  }
};

Project& project() {
  static Project p;
  return p;
}

template <class Handler>
void measure(benchmark::State& state, Handler handler, double reference_ns) {
  Project& p = project();
  std::size_t bytes = 0;
  const double best_ns = halvane_bench::best_of_loop(state, [&] {
    halvane::http::Request request("GET", "/");
    const halvane::http::Response reply = halvane_test::run_awaitable(handler(*p.state, request));
    if (reply.status() != 200) throw std::runtime_error("the read failed");
    bytes = reply.body_text().size();
    return bytes;
  });
  state.counters["reference_ms"] = reference_ns / 1e6;
  state.counters["ratio"] = best_ns / reference_ns;
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_ActiveSummary(benchmark::State& state) {
  Project& p = project();
  const double reference_ns = halvane_bench::fastest_ns(
      [&] {
        return quarn_core::record::to_compact(halvane::runtime::active_alarms(*p.state->runtime))
            .size();
      },
      5);
  measure(state, &halvane::alarms_api::active_summary, reference_ns);
}
BENCHMARK(BM_ActiveSummary)->Unit(benchmark::kMillisecond);

void BM_DeviceList(benchmark::State& state) {
  Project& p = project();
  const double reference_ns = halvane_bench::fastest_ns(
      [&] { return hp::load_all_screens(p.state->data_dir).has_value(); }, 5);
  measure(state, &halvane::alarms_api::list_devices, reference_ns);
}
BENCHMARK(BM_DeviceList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
