// GET /api/tags as the console polls it, in-process: 20,000 tags (2,000 of
// them calculated), 50 screens of 200 points, 1,000 alarm rules, 100 tag
// groups and history groups, 200 equipments, on the simulator.
//
// The reference is the three reads the request cannot avoid over the same
// data directory: the tag table, every screen and the alarm rules. `ratio`
// is the best time per call over the reference's, both measured in the same
// run, so it shows what the handler adds (plan, reference index, rows,
// writing). `reply_bytes` is the size of one reply.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/screen/screen_json.hpp"
#include "server/app/build_app.hpp"
#include "server/http/response.hpp"
#include "server/project/project_file_cache.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/collect_now.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/tags_api/tags_overview.hpp"
#include "support/fastest.hpp"
#include "support/pump_screens.hpp"
#include "support/run_awaitable.hpp"
#include "support/smoke.hpp"

namespace {

namespace fs = std::filesystem;
namespace qs = quarn_core::screen;
namespace hp = halvane::project;
using quarn_core::tag_table::TagKind;

// Both sizes are multiples of kCalcEvery, and write() relies on it: the last calculated tag still
// has the two tags its expression names after it.
const std::size_t kTags = halvane_bench::sized<std::size_t>(20'000, 1'000);
constexpr std::size_t kCalcEvery = 10;  // every tenth tag is calculated
const std::size_t kScreens = halvane_bench::sized<std::size_t>(50, 5);
constexpr std::size_t kUnits = 10;
constexpr std::size_t kPointsPerUnit = 20;
const std::size_t kRules = halvane_bench::sized<std::size_t>(1'000, 50);
const std::size_t kGroups = halvane_bench::sized<std::size_t>(100, 5);
const std::size_t kEquipments = halvane_bench::sized<std::size_t>(200, 10);

// The running index keeps the names unique, whatever the prefix: index 41 gives L1_T41.
std::string tag_name(std::size_t i) {
  return "L" + std::to_string(i % 40) + "_T" + std::to_string(i);
}

// Drops whatever collect_now yields, so the true means only that the pass has ended, not that it
// succeeded.
quarn_core::Async<bool> collect_once(halvane::runtime::CollectRuntime& runtime) {
  co_await halvane::runtime::collect_now(runtime);
  co_return true;
}

// Owns a temporary project directory and the application state built over it. The constructor's
// order matters: the files are written first, build_state then gets the finished directory, and
// one collection runs last, so the benchmark starts from a state that has been through a pass.
struct Project {
  fs::path root;
  std::shared_ptr<halvane::AppState> state;

  Project() {
    std::string pattern = (fs::temp_directory_path() / "halvane-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // mkdtemp replaces the X's inside pattern itself, so the real path can be taken only after the
    // call.
    root = pattern;
    const fs::path data = root / "data";
    write(data);
    auto built = halvane::runtime::build_state(data, std::nullopt, "console", {});
    if (!built) throw std::runtime_error(built.error().joined());
    state = std::move(*built);
    // Every screen collected once, as the running loop leaves them.
    halvane_test::run_awaitable(collect_once(*state->runtime));
  }
  ~Project() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ec);
  }
  // A copy's destructor would delete the directory that the other object still uses.
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;

  static void write(const fs::path& data) {
    std::vector<hp::TagDef> tags;
    for (std::size_t i = 0; i < kTags; ++i) {
      hp::TagDef& t = tags.emplace_back();
      t.name = tag_name(i);
      t.desc = "工艺变量 " + std::to_string(i);
      t.group = "分组 " + std::to_string(i % kGroups);
      if (i % kCalcEvery == 0) {
        t.kind = TagKind::calc;
        // The next two indexes are never multiples of ten, so no calculated tag depends on
        // another: tag 20 reads tags 21 and 22.
        t.expression = tag_name(i + 1) + " * 2 + " + tag_name(i + 2);
      }
    }
    std::vector<hp::AlarmRule> rules;
    for (std::size_t i = 0; i < kRules; ++i) {
      hp::AlarmRule& r = rules.emplace_back();
      r.id = "rule-" + std::to_string(i);
      r.name = "高限报警 " + std::to_string(i);
      // The rules watch distinct tags, as 999 * 7 = 6,993 never wraps at 20,000. Some watch
      // calculated ones: rule 10 lands on tag 70.
      r.tag = tag_name(i * 7 % kTags);
      r.threshold = 8.5;
    }
    std::vector<hp::HistoryGroup> groups;
    for (std::size_t i = 0; i < kGroups; ++i) {
      hp::HistoryGroup& g = groups.emplace_back();
      g.id = "grp-" + std::to_string(i);
      g.name = "归档组 " + std::to_string(i);
      // Each group takes 20 tags, three apart, and the next group carries on from there: group 0
      // ends at tag 57, group 1 starts at 60, so none is shared.
      for (std::size_t k = 0; k < 20; ++k) g.tags.push_back(tag_name((i * 20 + k) * 3 % kTags));
    }
    quarn_core::oee::OeeProjectConfig oee;
    for (std::size_t i = 0; i < kEquipments; ++i) {
      hp::EquipmentOeeConfig& e = oee.equipments.emplace_back();
      e.screen_id = "screen-" + std::to_string(i % kScreens);
      // With 50 screens, equipments 0 to 49 get unit-0 and 50 to 99 get unit-1. No screen and unit
      // pair repeats, and the number stays below kUnits.
      e.unit_id = "unit-" + std::to_string(i / kScreens);
      // Taken only once screen_id and unit_id are filled in.
      e.id = e.canonical_key();
      e.device_name = "设备 " + std::to_string(i);
      e.run_tag = tag_name(i * 11 % kTags);
    }
    // Serves these writes alone; build_state is not handed it.
    halvane::project::ProjectFileCache seeded;
    if (!hp::save_tags(data, tags, seeded) || !hp::save_alarm_rules(data, rules, seeded) ||
        !hp::save_history_config(data, groups, seeded) || !hp::save_oee_config(data, oee, seeded))
      throw std::runtime_error("writing the project failed");
    // Doubling n gives even tags only, and every fifth of them is calculated: n = 5 names tag 10.
    halvane_bench::write_pump_screens(data, kScreens, kUnits, kPointsPerUnit,
                                      [](std::size_t n) { return tag_name(n * 2 % kTags); });
  }
};

// Built on the first call, before any timing, and then shared, since the library may call a
// benchmark function several times to settle its iteration count.
Project& project() {
  static Project p;
  return p;
}

void BM_TagsOverview(benchmark::State& state) {
  Project& p = project();
  const fs::path& dir = p.state->data_dir;
  const double reference_ns = halvane_bench::fastest_ns(
      [&] {
        auto t = hp::load_tags(dir);
        auto s = hp::load_all_screens(dir);
        auto r = hp::load_alarm_rules(dir);
        return t && s && r;
      },
      5);
  // Larger than any real time, so the first good iteration replaces it.
  double best_ns = 1e300;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const halvane::http::Response reply =
        halvane_test::run_awaitable(halvane::tags_api::tags_overview(*p.state));
    const auto t1 = std::chrono::steady_clock::now();
    // Checked after t1, so neither this nor reading the body size counts towards best_ns.
    if (reply.status() != 200) {
      state.SkipWithError("the overview failed");
      break;
    }
    bytes = reply.body_text().size();
    best_ns = std::min(best_ns, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  state.counters["reference_ms"] = reference_ns / 1e6;
  // Best against fastest: 30 ms over a 20 ms reference gives 1.5.
  state.counters["ratio"] = best_ns / reference_ns;
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TagsOverview)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
