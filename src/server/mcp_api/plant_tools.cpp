/*
 * Answers tool calls about alarms, tag history and OEE statistics from the shared runtime in the
 * app state. Each tool settles its arguments on the event loop, with defaults for what is missing,
 * then does its reads inside run_blocking and wraps the outcome as a tool result. The alarm and
 * OEE tools first await a collect pass, so their reads come after it; the history tool goes
 * straight to the stored data. The blocking lambdas capture by reference, which holds because the
 * awaiting coroutine keeps its locals alive until they finish.
 */
#include "server/mcp_api/plant_tools.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/async/run_blocking.hpp"
#include "core/record/write.hpp"
#include "core/saturating.hpp"
#include "server/app_state.hpp"
#include "server/mcp_api/tool_args.hpp"
#include "server/mcp_api/tool_error.hpp"
#include "server/plugins_api/tool_result.hpp"
#include "server/project/project_files.hpp"
#include "server/runtime/collect_loop.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"

namespace halvane::mcp_api {

namespace {

namespace json = quarn_core::json;
namespace record = quarn_core::record;
using quarn_core::Async;

// Defaults and bounds for the optional arguments. A number outside its range is pulled to the
// nearest bound instead of being refused: a history_limit of 500 is read as 200.
constexpr std::uint64_t kHistoryLimit = 20;
constexpr std::uint64_t kHistoryLimitMax = 200;
constexpr double kHours = 24.0;
constexpr double kHoursMin = 0.1;
// 365 days of 24 hours. It bounds only a window given through `hours`; an explicit start_ms is not
// held to it.
constexpr double kHoursMax = 8760.0;
constexpr double kMsPerHour = 3'600'000.0;
constexpr std::uint64_t kMaxPoints = 120;
constexpr std::uint64_t kMaxPointsMin = 10;
constexpr std::uint64_t kMaxPointsMax = 1000;

json::Value ok(json::Value result) { return plugins_api::tool_result(std::move(result), false); }

// What the alarm summary reads after the pass, in one trip to the pool.
struct AlarmReads {
  std::vector<quarn_alarm::engine::ActiveAlarm> active;
  std::vector<quarn_alarm::engine::AlarmShelve> shelves;
  std::vector<quarn_alarm::engine::AlarmHistoryRecord> recent;
  std::uint64_t total = 0;
  std::vector<quarn_core::alarm::AlarmRule> rules;
};

// Makes several blocking reads in a row, so it belongs on the pool. A failed history query or rule
// load leaves its list empty, and the summary still goes out with the rest. The limit applies to
// the recent records alone; the total comes from a call of its own.
AlarmReads read_alarms(const AppState& state, std::int64_t limit) {
  runtime::CollectRuntime& rt = *state.runtime;
  AlarmReads out;
  out.active = runtime::active_alarms(rt);
  out.shelves = runtime::active_shelves(rt);
  const runtime::AlarmStore store = runtime::alarm_store(rt);
  if (auto recent = store.query_history_range(std::nullopt, std::nullopt, limit, 0))
    out.recent = std::move(*recent);
  out.total = runtime::alarm_history_total(rt);
  if (auto rules = project::load_alarm_rules(state.data_dir)) out.rules = std::move(*rules);
  return out;
}

}  // namespace

Async<json::Value> alarms_summary_tool(const AppState& state, json::Value arguments,
                                       bool /*local*/) {
  co_await runtime::request_collect(state.runtime);
  // At most 200 after the clamp, so the later cast to a signed integer cannot change the value.
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(arg_count(arguments, "history_limit").value_or(kHistoryLimit), 1,
                                kHistoryLimitMax);
  const bool with_rules = arg_bool(arguments, "include_rules").value_or(false);

  const AlarmReads reads = co_await quarn_core::run_blocking(
      [&] { return read_alarms(state, static_cast<std::int64_t>(limit)); });
  // Counted over the same list that gives active_count, so unacked_count can never exceed it.
  const auto unacked = static_cast<std::uint64_t>(
      std::count_if(reads.active.begin(), reads.active.end(),
                    [](const quarn_alarm::engine::ActiveAlarm& a) { return !a.acknowledged; }));
  json::Object result{
      {"active_alarms", record::to_value(reads.active)},
      {"active_count", static_cast<std::uint64_t>(reads.active.size())},
      {"active_shelves", record::to_value(reads.shelves)},
      {"history_total", reads.total},
      {"recent_history", record::to_value(reads.recent)},
      {"rule_count", static_cast<std::uint64_t>(reads.rules.size())},
      {"shelved_count", static_cast<std::uint64_t>(reads.shelves.size())},
      {"unacked_count", unacked},
  };
  // rule_count is in every summary, while the rules themselves are added only when asked for.
  if (with_rules) result.insert_or_assign("rules", record::to_value(reads.rules));
  co_return ok(std::move(result));
}

Async<json::Value> history_query_tool(const AppState& state, json::Value arguments,
                                      bool /*local*/) {
  std::vector<std::string> names = arg_names(arguments, "tags");
  if (names.empty()) co_return tool_error("tags 必须为非空变量名数组");

  runtime::CollectRuntime& rt = *state.runtime;
  // Settled before the start, because a start derived from `hours` counts back from it.
  const std::int64_t end_ms = arg_time_ms(arguments, "end_ms").value_or(rt.clock.now_ms());
  std::int64_t start_ms = 0;
  // An explicit start_ms wins, and `hours` is then not read. With neither given, the window is 24
  // × 3,600,000 = 86,400,000 ms, so an end_ms of 100,000,000 gives a start of 13,600,000.
  if (const auto given = arg_time_ms(arguments, "start_ms")) {
    start_ms = *given;
  } else {
    const double hours = std::clamp(arg_number(arguments, "hours").value_or(kHours), kHoursMin,
                                    kHoursMax);
    // Saturating, so an end_ms close to the lowest 64-bit value stops at that limit instead of
    // overflowing.
    start_ms = quarn_core::saturating_sub(end_ms, quarn_core::saturating_i64(hours * kMsPerHour));
  }
  const std::uint64_t max_points = std::clamp(
      arg_count(arguments, "max_points").value_or(kMaxPoints), kMaxPointsMin, kMaxPointsMax);

  // Up to a year of day files per tag, and a result text of up to a thousand
  // points per series: never on the event loop.
  co_return co_await quarn_core::run_blocking([&] {
    auto series = runtime::query_history(rt, names, start_ms, end_ms, max_points);
    // The lambda names no return type, so this error and the success below must have the same
    // type.
    if (!series) return tool_error(fmt::format("查询历史趋势失败：{}", long_error(series.error())));
    const auto count = static_cast<std::uint64_t>(series->size());
    // Sends back the bounds actually used, so a caller who gave only `hours`, or nothing, learns
    // which window the series cover.
    return ok(json::Object{
        {"end_ms", end_ms},
        {"series", record::to_value(*series)},
        {"series_count", count},
        {"start_ms", start_ms},
    });
  });
}

Async<json::Value> oee_summary_tool(const AppState& state, json::Value arguments, bool /*local*/) {
  co_await runtime::request_collect(state.runtime);
  // Each filter is optional and goes to the dashboard query as an empty optional when absent; no
  // default is chosen here.
  const std::optional<std::string> date = arg_trimmed(arguments, "date");
  const std::optional<std::string> shift_id = arg_trimmed(arguments, "shift_id");
  const std::optional<std::string> screen_id = arg_trimmed(arguments, "screen_id");
  // The result text is written on the pool with the statistics it shows.
  co_return co_await quarn_core::run_blocking([&] {
    auto summary = runtime::oee_dashboard(*state.runtime, date, shift_id, screen_id);
    if (!summary) return tool_error(fmt::format("查询 OEE 统计失败：{}", long_error(summary.error())));
    return ok(record::to_value(*summary));
  });
}

}  // namespace halvane::mcp_api
