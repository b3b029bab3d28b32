// The MCP query tools over a project on disk, each against a reference
// measured in the same run; `ratio` is the tool's time over the reference's.
//
// List: quarn_list_screens over 100 screens of 200 units (the topology check
// of every screen on every call) against load_all_screens of the same
// project: what the per-screen check adds to reading.
// Get: quarn_get_screen of one 200-unit screen (topology, layout, symbols and
// the pretty result) against GET /api/screens/{id} of the same screen
// in-process (layout, symbols and snapshot, compact): what topology and
// pretty printing add.
// History: quarn_history_query of 10 tags over 365 day files against
// query_series of the same window alone; `held_ms` is how long the calling
// thread would be held were the reads not handed to the blocking pool.
//
// The last argument is the size; 100000 stands for the full size reported
// (100 screens, 365 days) and is left out of the smoke run, which uses a few.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "core/screen/screen.hpp"
#include "history/history_store/history_engine.hpp"
#include "screen_fixture.hpp"
#include "server/api/screens.hpp"
#include "server/app/build_app.hpp"
#include "server/app_state.hpp"
#include "server/http/request.hpp"
#include "server/mcp_api/plant_tools.hpp"
#include "server/mcp_api/screen_tools.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/bench_data_dir.hpp"
#include "support/fastest.hpp"
#include "support/run_awaitable.hpp"
#include "support/smoke.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = quarn_core::json;
namespace hs = quarn_history::history_store;

constexpr std::int64_t kFull = 100000;
constexpr int kScreens = 100;
constexpr int kTags = 10;
constexpr int kDays = 365;

int sized(const benchmark::State& state, int full) {
  return state.range(0) == kFull ? full : static_cast<int>(state.range(0));
}
constexpr std::int64_t kDayMs = 86'400'000;

std::shared_ptr<halvane::AppState> state_over(const fs::path& data_dir) {
  auto built = halvane::runtime::build_state(data_dir, std::nullopt, "console", {});
  if (!built) throw std::runtime_error(built.error().joined());
  return std::move(*built);
}

quarn_core::screen::Screen numbered_screen(int i) {
  quarn_core::screen::Screen s = screen_bench::bench_screen();
  s.id = "screen-" + std::to_string(1000 + i);
  return s;
}

// Laid out before any state is built over the folder: no kept listing to tell.
void save(const fs::path& data_dir, const quarn_core::screen::Screen& s) {
  halvane::project::ScreenSummaryCache unlisted;
  auto saved = halvane::project::save_screen(data_dir, s, unlisted);
  if (!saved) throw std::runtime_error(saved.error().joined());
}

void BM_ListScreens(benchmark::State& state) {
  const halvane_bench::DataDir dir;
  const fs::path data = dir.path() / "data";
  const int screens = sized(state, kScreens);
  for (int i = 0; i < screens; ++i) save(data, numbered_screen(i));
  const auto app = state_over(data);
  const double reference = halvane_bench::fastest_ns(
      [&] { return halvane::project::load_all_screens(data).has_value(); }, 3);
  const double tool = halvane_bench::best_of_loop(state, [&] {
    return halvane_test::run_awaitable(halvane::mcp_api::list_screens_tool(*app, json::Object{}, true));
  });
  state.counters["reference_ms"] = reference / 1e6;
  state.counters["tool_ms"] = tool / 1e6;
  state.counters["ratio"] = tool / reference;
}
BENCHMARK(BM_ListScreens)->Unit(benchmark::kMillisecond)->Apply(halvane_bench::args<3, kFull>);

void BM_GetScreen(benchmark::State& state) {
  const halvane_bench::DataDir dir;
  const fs::path data = dir.path() / "data";
  const quarn_core::screen::Screen screen = numbered_screen(0);
  save(data, screen);
  const auto app = state_over(data);
  // Both read the snapshot the first call left in the realtime store.
  const json::Object args{{"id", screen.id}};
  halvane_test::run_awaitable(halvane::mcp_api::get_screen_tool(*app, args, true));
  const double reference = halvane_bench::fastest_ns(
      [&] {
        halvane::http::Request request("GET", "/api/screens/" + screen.id);
        request.params().add("id", screen.id);
        return halvane_test::run_awaitable(halvane::api::get_screen(*app, request)).body_text().size();
      },
      5);
  const double tool = halvane_bench::best_of_loop(state, [&] {
    return halvane_test::run_awaitable(halvane::mcp_api::get_screen_tool(*app, args, true));
  });
  state.counters["reference_ms"] = reference / 1e6;
  state.counters["tool_ms"] = tool / 1e6;
  state.counters["ratio"] = tool / reference;
}
BENCHMARK(BM_GetScreen)->Unit(benchmark::kMillisecond)->Iterations(halvane_bench::iterations(10));

void BM_HistoryQuery(benchmark::State& state) {
  const halvane_bench::DataDir dir;
  const fs::path data = dir.path() / "data";
  const auto app = state_over(data);
  auto opened = halvane::runtime::open_history_engine(data / "history", quarn_core::system_clock());
  if (!opened) throw std::runtime_error(opened.error().joined());
  std::unique_ptr<hs::HistoryEngine> engine = std::move(*opened);

  // One sample per tag every hour of every day for a year.
  quarn_core::history::HistoryGroup group;
  group.id = "g";
  group.name = "g";
  group.mode = quarn_core::history::HistoryMode::periodic;
  group.interval_sec = 3600;
  group.retention_days = 400;
  for (int t = 0; t < kTags; ++t) group.tags.push_back("Line.PV" + std::to_string(t));
  const std::int64_t end_ms = quarn_core::system_clock().now_ms();
  const std::int64_t start_ms = end_ms - sized(state, kDays) * kDayMs;
  for (std::int64_t at = start_ms; at < end_ms; at += 3'600'000) {
    quarn_core::tag_table::LiveValues values;
    for (const std::string& tag : group.tags)
      values[tag] = {tag, quarn_core::screen::PointValue(static_cast<double>(at % 1000)),
                     quarn_core::screen::PointQuality::good, "", "bench"};
    if (!engine->record_tick(std::span(&group, 1), values, at))
      throw std::runtime_error("record_tick failed");
  }
  hs::HistoryEngine* raw = engine.get();
  app->runtime->history.install(std::move(engine));

  const double held = halvane_bench::fastest_ns(
      [&] {
        std::uint64_t n = 0;
        for (const std::string& tag : group.tags) {
          auto s = raw->query_series(tag, tag, "", start_ms, end_ms, 120);
          if (s) n += s->points.size();
        }
        return n;
      },
      3);
  json::Array tags;
  for (const std::string& tag : group.tags) tags.emplace_back(tag);
  const json::Object args{{"tags", tags}, {"start_ms", start_ms}, {"end_ms", end_ms}};
  const double tool = halvane_bench::best_of_loop(state, [&] {
    return halvane_test::run_awaitable(halvane::mcp_api::history_query_tool(*app, args, true));
  });
  state.counters["held_ms"] = held / 1e6;
  state.counters["tool_ms"] = tool / 1e6;
  state.counters["ratio"] = tool / held;
}
BENCHMARK(BM_HistoryQuery)->Unit(benchmark::kMillisecond)->Apply(halvane_bench::args<3, kFull>);

}  // namespace

BENCHMARK_MAIN();
