// The channel list as every multi-channel tick and every GET /api/channels
// builds it (10 channels, 10,000 tags, 100 screens of 10 units with 4 points
// each, 2,000 alarm rules, 50 history groups of 200 tags, 200 equipment), and
// one reload of each of the three configuration files at that size.
//
// The channel list reads the tag table and every screen and reloads the
// three files before it plans, and nothing of that is cached; its reference
// is the five project loaders alone over the same files, the least any list
// must do. A reload's reference is its project loader. `ratio` is the best
// time per call over the reference's, both measured in the same run.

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
#include "server/project/project_file_cache.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/config_reloads.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "support/fastest.hpp"
#include "support/pump_screens.hpp"
#include "support/smoke.hpp"

namespace {

namespace fs = std::filesystem;
namespace qs = quarn_core::screen;
namespace hp = halvane::project;
namespace hr = halvane::runtime;
using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;
using quarn_core::tag_table::CollectPolicy;

constexpr std::size_t kChannels = 10;
// Keep both sizes multiples of 200, or the last tags fall outside the history groups, and above
// 597, the highest tag index the equipment uses.
const std::size_t kTags = halvane_bench::sized<std::size_t>(10'000, 1'000);
// The 200 equipment entries name screens up to screen-19, so the smaller size must not go below
// 20.
const std::size_t kScreens = halvane_bench::sized<std::size_t>(100, 20);
constexpr std::size_t kUnits = 10;
constexpr std::size_t kPoints = 4;

// Tag 43 is AREA3_T43. Tags, rules, groups, equipment and screen points all take their names from
// here, which keeps every reference pointing at a tag in the table.
std::string tag_name(std::size_t i) {
  return "AREA" + std::to_string(i % 20) + "_T" + std::to_string(i);
}

// A project on a data directory of its own with the application state over
// it, made once per process.
struct Project {
  fs::path root;
  std::shared_ptr<halvane::AppState> state;

  Project() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and holds the real directory name afterwards.
    std::string pattern = (fs::temp_directory_path() / "halvane-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    const fs::path data = root / "data";
    // The files are written before the state is built, so the state opens over a complete project.
    write(data);
    auto built = hr::build_state(data, std::nullopt, "console", {});
    if (!built) throw std::runtime_error(built.error().joined());
    state = std::move(*built);
    std::vector<ChannelConfig> channels;
    for (std::size_t c = 0; c < kChannels; ++c) {
      ChannelConfig& ch = channels.emplace_back();
      ch.id = "ch" + std::to_string(c);
      ch.name = "通道 " + std::to_string(c);
      // Channel 0 is the simulator, 1 to 3 are ulto and 4 to 9 are plugin drivers. The protocol
      // chain on the next line uses the same limits and must change together with this one.
      ch.kind = c == 0 ? ChannelKind::sim : c < 4 ? ChannelKind::ulto : ChannelKind::plugin_driver;
      ch.protocol = c == 0 ? "sim" : c < 4 ? "ulto" : "modbus_tcp";
      if (ch.kind == ChannelKind::plugin_driver) ch.plugin_id = "modbus";
    }
    // The channels are set in the running configuration only; write() puts no channel list on
    // disk. The ids ch0 to ch9 match the channel_id values given to the tags there.
    state->runtime->config.write()->channels = std::move(channels);
  }
  ~Project() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // destructor.
    fs::remove_all(root, ec);
  }
  // A copy would remove the same directory a second time, while the other object still uses it.
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;

  static void write(const fs::path& data) {
    std::vector<hp::TagDef> tags;
    for (std::size_t i = 0; i < kTags; ++i) {
      hp::TagDef& t = tags.emplace_back();
      t.name = tag_name(i);
      t.desc = "工艺变量 " + std::to_string(i);
      // Tag 43 goes to ch3 with address 401043 and policy 3. As 10 and 4 are both even, a channel
      // with an even number gets only policies 0 and 2, and one with an odd number only 1 and 3.
      t.channel_id = "ch" + std::to_string(i % kChannels);
      t.address = "40" + std::to_string(1000 + i);
      t.collect_mode = static_cast<CollectPolicy>(i % 4);
    }
    std::vector<hp::AlarmRule> rules;
    // One rule for every fifth tag: at full size 2,000 rules, the last of them on tag 9,995.
    for (std::size_t i = 0; i < kTags / 5; ++i) {
      hp::AlarmRule& r = rules.emplace_back();
      r.id = "rule-" + std::to_string(i);
      r.name = "高限报警 " + std::to_string(i);
      r.tag = tag_name(i * 5);
      r.threshold = 8.5;
      r.message = "压力偏高";
    }
    std::vector<hp::HistoryGroup> groups;
    // The groups split the tag table without overlap: group 3 holds tags 600 to 799, and each tag
    // is in exactly one group.
    for (std::size_t i = 0; i < kTags / 200; ++i) {
      hp::HistoryGroup& g = groups.emplace_back();
      g.id = "grp-" + std::to_string(i);
      g.name = "归档组 " + std::to_string(i);
      for (std::size_t k = 0; k < 200; ++k) g.tags.push_back(tag_name(i * 200 + k));
    }
    quarn_core::oee::OeeProjectConfig oee;
    for (std::size_t i = 0; i < 200; ++i) {
      hp::EquipmentOeeConfig& e = oee.equipments.emplace_back();
      // Ten entries per screen: entry 57 is unit-7 of screen-5 and runs on tag 171, AREA11_T171.
      e.screen_id = "screen-" + std::to_string(i / kUnits);
      e.unit_id = "unit-" + std::to_string(i % kUnits);
      e.id = e.canonical_key();
      e.device_name = "设备 " + std::to_string(i);
      e.run_tag = tag_name(i * 3);
    }
    // This cache serves the four saves and ends with the function; the state built afterwards is
    // not given it.
    halvane::project::ProjectFileCache seeded;
    // The chain stops at the first save that fails, and the exception then keeps the benchmarks
    // from running over a partial project.
    if (!hp::save_tags(data, tags, seeded) || !hp::save_alarm_rules(data, rules, seeded) ||
        !hp::save_history_config(data, groups, seeded) || !hp::save_oee_config(data, oee, seeded))
      throw std::runtime_error("writing the project failed");
    // The modulo wraps the point number, so a point is bound to an existing tag however many
    // points there are.
    halvane_bench::write_pump_screens(data, kScreens, kUnits, kPoints,
                                      [](std::size_t n) { return tag_name(n % kTags); });
  }
};

// Built on the first call rather than at program start, and shared by the four benchmarks, so a
// change one of them makes to the runtime is seen by those that run later.
Project& project() {
  static Project p;
  return p;
}

using halvane_bench::fastest_ns;

// Takes the best of 10 reference runs first, then the best call of the benchmark loop, both in
// nanoseconds. A reference of 40 ms and a best call of 50 ms give a ratio of 1.25.
template <class Measured, class Reference>
void measure(benchmark::State& state, Measured&& measured, Reference&& reference) {
  const double reference_ns = fastest_ns(reference, 10);
  const double best_ns = halvane_bench::best_of_loop(state, [&] { return measured(); });
  state.counters["reference_ms"] = reference_ns / 1e6;
  state.counters["ratio"] = best_ns / reference_ns;
}

void BM_ChannelList(benchmark::State& state) {
  Project& p = project();
  const fs::path& dir = p.state->data_dir;
  std::uint64_t tags = 0;
  measure(
      state,
      [&] {
        auto list = hr::channel_list(*p.state->runtime);
        // Reset in each call, so the counter shows the tags of one list and not a sum over all
        // iterations.
        tags = 0;
        for (const auto& h : list) tags += h.tag_count;
        return list;
      },
      [&] {
        // Each result goes into a variable of its own before the check; chaining the calls with &&
        // would skip the remaining loaders after a failure and shorten the reference.
        auto t = hp::load_tags(dir);
        auto s = hp::load_all_screens(dir);
        auto r = hp::load_alarm_rules(dir);
        auto g = hp::load_history_config(dir);
        auto o = hp::load_oee_config(dir);
        return t && s && r && g && o;
      });
  state.counters["planned_tags"] = static_cast<double>(tags);
}
BENCHMARK(BM_ChannelList)->Unit(benchmark::kMillisecond);

// The rule file stays unchanged between calls, so each reload and each reference run reads the
// same content.
void BM_ReloadAlarmRules(benchmark::State& state) {
  Project& p = project();
  measure(
      state, [&] { return hr::reload_alarm_rules(*p.state->runtime); },
      [&] { return hp::load_alarm_rules(p.state->data_dir); });
}
BENCHMARK(BM_ReloadAlarmRules)->Unit(benchmark::kMillisecond);

void BM_ReloadHistoryConfig(benchmark::State& state) {
  Project& p = project();
  measure(
      state, [&] { return hr::reload_history_config(*p.state->runtime); },
      [&] { return hp::load_history_config(p.state->data_dir); });
}
BENCHMARK(BM_ReloadHistoryConfig)->Unit(benchmark::kMillisecond);

// The equipment count is fixed at 200, so unlike the rules and groups this file does not shrink
// with the smaller tag count.
void BM_ReloadOeeConfig(benchmark::State& state) {
  Project& p = project();
  measure(
      state, [&] { return hr::reload_oee_config(*p.state->runtime); },
      [&] { return hp::load_oee_config(p.state->data_dir); });
}
BENCHMARK(BM_ReloadOeeConfig)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
