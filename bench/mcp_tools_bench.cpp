// The two tag reads the chat agent and the auto-binding make most often, in
// process, each against the file reads it cannot avoid, measured in the same
// run (`ratio` = best time of the call ÷ best time of its reference):
//  - quarn_tags_list over 5,000 tags (200 calculated) referenced from 50
//    screens: references, latest values, the collect-mode plan, filtering and
//    the result text; reference: load_tags plus load_all_screens.
//  - bind_candidates over the same 5,000 tags and 120 points of a fake
//    gateway on loopback; reference: load_tags alone.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json/value.hpp"
#include "core/screen/screen_json.hpp"
#include "server/app/build_app.hpp"
#include "server/mcp_api/tag_tools.hpp"
#include "server/plans/bind_candidates.hpp"
#include "server/project/project_file_cache.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/fastest.hpp"
#include "support/pump_screens.hpp"
#include "support/run_awaitable.hpp"
#include "support/smoke.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = quarn_core::json;
namespace qs = quarn_core::screen;
namespace hp = halvane::project;
using quarn_core::tag_table::TagKind;

// Must stay above the highest odd gateway index, 119, so that serve_points reuses only names of
// existing tags. It must also not leave remainder 1 or 2 when divided by kCalcEvery, or the last
// calculated tag would refer past the end of the list.
const std::size_t kTags = halvane_bench::sized<std::size_t>(5'000, 250);
constexpr std::size_t kCalcEvery = 25;  // 200 calculated tags
const std::size_t kScreens = halvane_bench::sized<std::size_t>(50, 3);
constexpr std::size_t kUnits = 5;
constexpr std::size_t kPointsPerUnit = 10;
constexpr std::size_t kGatewayPoints = 120;

// The full index in the suffix keeps names unique although the prefix repeats every 40 tags: 1
// gives L1_T1 and 41 gives L1_T41.
std::string tag_name(std::size_t i) { return fmt::format("L{}_T{}", i % 40, i); }

// A temporary project folder, the app state built over it and the loopback gateway, kept together
// for as long as the benchmarks need them.
struct Project {
  fs::path root;
  std::shared_ptr<halvane::AppState> state;
  halvane_test::FakeUltoGateway gateway;

  Project() {
    std::string pattern = (fs::temp_directory_path() / "halvane-bench-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string itself, so root can be taken from
    // pattern only after the call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    const fs::path data = root / "data";
    // The files have to be on disk before build_state is given the folder.
    write(data);
    serve_points();
    auto built = halvane::runtime::build_state(data, std::nullopt, "console", {});
    if (!built) throw std::runtime_error(built.error().joined());
    state = std::move(*built);
  }
  ~Project() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The destructor deletes the folder, so a copy would remove it from under the other owner.
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;

  void serve_points() {
    using halvane_test::ScriptedReply;
    std::string vars;
    for (std::size_t i = 0; i < kGatewayPoints; ++i) {
      // Odd points carry the name of a project tag and even ones a name of their own: point 1 is
      // L1_T1, point 2 is GW_2. Half of the 120 points are therefore new to the project. Doubled
      // braces are fmt's escape for literal ones.
      vars += fmt::format(R"({}{{"vName":"{}","vDesc":"网关点 {}","vDataType":"float"}})",
                          i ? "," : "", i % 2 ? tag_name(i) : fmt::format("GW_{}", i), i);
    }
    gateway.set_default("/v1/ulto/base/heartbeat", ScriptedReply::json(R"({"time":"t"})"));
    gateway.set_default("/v1/ulto/base/info", ScriptedReply::json("{}"));
    gateway.set_default(
        "/v1/ulto/base/config/read",
        ScriptedReply::json(R"({"device_params":[{"pName":"PLC","variables":[)" + vars + "]}]}"));
    gateway.set_default("/v1/ulto/base/innervariable/config/read", ScriptedReply::json("{}"));
  }

  static void write(const fs::path& data) {
    std::vector<hp::TagDef> tags;
    for (std::size_t i = 0; i < kTags; ++i) {
      hp::TagDef& t = tags.emplace_back();
      t.name = tag_name(i);
      t.desc = fmt::format("工艺变量 {}", i);
      t.group = fmt::format("分组 {}", i % 100);
      t.unit = "℃";
      // Both operands are plain tags, since i + 1 and i + 2 leave remainders 1 and 2: tag 25 is
      // computed from tags 26 and 27. No calculated tag depends on another.
      if (i % kCalcEvery == 0) {
        t.kind = TagKind::calc;
        t.expression = tag_name(i + 1) + " * 2 + " + tag_name(i + 2);
      }
    }
    // Used for these saves only; the state built afterwards does not receive it.
    halvane::project::ProjectFileCache seeded;
    if (!hp::save_tags(data, tags, seeded) || !hp::save_alarm_rules(data, {}, seeded) ||
        !hp::save_history_config(data, {}, seeded) || !hp::save_oee_config(data, {}, seeded))
      throw std::runtime_error("writing the project failed");
    // Doubling n binds the screens to even-numbered tags, and the modulo keeps the index inside
    // the list: with 5,000 tags, n = 3 gives tag 6 and n = 2,500 would wrap to tag 0.
    halvane_bench::write_pump_screens(data, kScreens, kUnits, kPointsPerUnit,
                                      [](std::size_t n) { return tag_name(n * 2 % kTags); });
  }
};

// Built on the first call and shared by both benchmarks, which call it before they start timing,
// so writing the project is never part of a measurement.
Project& project() {
  static Project p;
  return p;
}

void BM_TagsListTool(benchmark::State& state) {
  Project& p = project();
  const fs::path& dir = p.state->data_dir;
  const double reference_ns = halvane_bench::fastest_ns(
      [&] {
        auto t = hp::load_tags(dir);
        auto s = hp::load_all_screens(dir);
        return t && s;
      },
      5);
  const json::Value args = json::Object{{"limit", 500}};
  std::size_t bytes = 0;
  const double best_ns = halvane_bench::best_of_loop(state, [&] {
    const json::Value result =
        halvane_test::run_awaitable(halvane::mcp_api::tags_list_tool(*p.state, args, false));
    // Relies on the reply holding a content array whose first item has a text string; only the
    // size leaves the lambda, as result ends with it.
    bytes = result.as_object()
                .find("content")
                ->as_array()[0]
                .as_object()
                .find("text")
                ->as_string()
                .size();
    return bytes;
  });
  state.counters["reference_ms"] = reference_ns / 1e6;
  state.counters["ratio"] = best_ns / reference_ns;
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TagsListTool)->Unit(benchmark::kMillisecond);

void BM_BindCandidates(benchmark::State& state) {
  Project& p = project();
  const fs::path& dir = p.state->data_dir;
  const double reference_ns =
      halvane_bench::fastest_ns([&] { return hp::load_tags(dir).has_value(); }, 5);
  std::size_t count = 0;
  const double best_ns = halvane_bench::best_of_loop(state, [&] {
    count = halvane_test::run_awaitable(
                halvane::plans::bind_candidates(*p.state, p.gateway.base_url(), true))
                .size();
    return count;
  });
  // Points named like a project tag must merge with it, leaving 5,000 + 60 = 5,060 candidates at
  // full size. A gateway that was not read would give only 5,000 and a misleadingly low ratio.
  if (count != kTags + kGatewayPoints / 2) state.SkipWithError("the gateway points are missing");
  state.counters["reference_ms"] = reference_ns / 1e6;
  state.counters["ratio"] = best_ns / reference_ns;
  state.counters["candidates"] = static_cast<double>(count);
}
BENCHMARK(BM_BindCandidates)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
