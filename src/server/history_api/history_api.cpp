/*
 * Serves the history settings, purge, query and CSV export routes. config, query and export_ first
 * await request_collect, then do their blocking reads through run_blocking; purge leaves its work
 * to the change operation. parse_query settles the tag names and time range, run_query hands them
 * to the store, and query and export_ then differ in their point limit and output format. Failures
 * leave the blocking part as Result values and become error replies in the coroutine. The
 * write_reply_body overloads fix the JSON members of the settings and purge replies.
 */
#include "server/history_api/history_api.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/async/run_blocking.hpp"
#include "core/saturating.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "server/http/extract/query.hpp"
#include "server/app_state.hpp"
#include "server/changes/history_changes.hpp"
#include "server/history_api/groups_member.hpp"
#include "server/history_api/history_replies.hpp"
#include "server/http/error_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/project/project_files.hpp"
#include "server/runtime/collect_loop.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/config_reloads.hpp"
#include "server/runtime/runtime_reads.hpp"

namespace halvane::history_api {
namespace {

namespace hs = quarn_history::history_store;
using quarn_core::Result;
using quarn_core::tag_table::DataType;

constexpr std::string_view kCsvType = "text/csv; charset=utf-8";
// The attachment disposition makes a browser save the reply under this name instead of showing it.
constexpr std::string_view kCsvDisposition = R"(attachment; filename="quarn-history.csv")";

std::string trimmed(std::string_view s) { return std::string(quarn_core::text::trim(s)); }

// A tag list that cannot be loaded gives an empty list, so the settings reply still goes out.
// Every data type except string counts as numeric.
std::vector<HistoryTagView> tag_views(const std::filesystem::path& data_dir) {
  std::vector<HistoryTagView> views;
  auto tags = project::load_tags(data_dir);
  if (!tags) return views;
  views.reserve(tags->size());
  for (auto& t : *tags)
    views.push_back({.name = std::move(t.name),
                     .desc = std::move(t.desc),
                     .unit = std::move(t.unit),
                     .group = std::move(t.group),
                     .is_numeric = t.data_type != DataType::string});
  return views;
}

// Blocking. The collected reply of the settings view; only the group file
// fails it.
Result<HistoryConfigReply> read_config(const AppState& state) {
  runtime::CollectRuntime& rt = *state.runtime;
  auto groups = project::load_history_config(state.data_dir);
  if (!groups) return std::unexpected(std::move(groups.error()));
  const std::uint32_t days = changes::retention_in_force(rt);
  HistoryConfigReply reply;
  reply.groups = std::move(*groups);
  {
    // The inner block releases the history lock before the tag file is read, so that file access
    // does not keep other users of the engine waiting.
    const auto engine = rt.history.lock();
    // Figures that cannot be taken show as all zero, the retention included.
    if (auto storage = engine->storage_stats(days)) reply.storage = std::move(*storage);
  }
  reply.tags = tag_views(state.data_dir);
  reply.config_error = runtime::history_config_error(rt);
  return reply;
}

// Blocking: the resolved query and its series.
struct QueryOutcome {
  ResolvedQuery range;
  std::vector<hs::HistorySeries> series;
};

// The point limit is a separate parameter, and q.max_points is not read here. That lets export_
// apply its own bounds while query passes the caller's number on. The resolved range is returned
// with the series because the reply reports it.
Result<QueryOutcome> run_query(const AppState& state, const HistoryQuery& q,
                               std::uint64_t max_points) {
  runtime::CollectRuntime& rt = *state.runtime;
  QueryOutcome out{.range = parse_query(q, state.data_dir, rt.clock.now_ms()), .series = {}};
  auto series =
      runtime::query_history(rt, out.range.names, out.range.start_ms, out.range.end_ms, max_points);
  if (!series) return std::unexpected(std::move(series.error()));
  out.series = std::move(*series);
  return out;
}

}  // namespace

// Works out what a query really covers: which tags, in which order, and a time range whose start
// is never after its end. It cannot fail; unusable parts fall back to defaults.
ResolvedQuery parse_query(const HistoryQuery& query, const std::filesystem::path& data_dir,
                          std::int64_t now_ms) {
  ResolvedQuery out;
  std::string_view rest = query.tags;
  // Splits at commas and skips blank pieces: " a, ,b" gives a and b. An empty string passes
  // through once, adds nothing and leaves the list empty, which leads to the default choice below.
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string name = trimmed(rest.substr(0, comma));
    if (!name.empty()) out.names.push_back(std::move(name));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (out.names.empty()) {
    // The store hands the groups over sorted by id.
    if (auto groups = project::load_history_config(data_dir)) {
      // Defaults are the first distinct tags found in group order. If the groups cannot be loaded,
      // the list stays empty and no error is raised.
      for (const HistoryGroup& g : *groups) {
        for (const std::string& tag : g.tags) {
          // This leaves only the inner loop. The later groups are still visited, but each stops at
          // its first tag, so the count never passes the limit. Testing for equality is enough
          // because names are added one at a time.
          if (out.names.size() == kDefaultTagCount) break;
          if (std::ranges::find(out.names, tag) == out.names.end()) out.names.push_back(tag);
        }
      }
    }
  }
  // Names beyond the limit are dropped from the end without an error, so the first ones asked for
  // win.
  if (out.names.size() > kMaxQueryTags) out.names.resize(kMaxQueryTags);

  // Times come from the caller and may lie anywhere in the 64-bit range.
  const std::int64_t end = query.end_ms.value_or(now_ms);
  // A missing start is counted back from the end, not from now. The saturating subtraction matters
  // for an end near the lowest 64-bit value, where a plain one would overflow, which is undefined
  // for signed integers.
  const std::int64_t start =
      query.start_ms.value_or(quarn_core::saturating_sub(end, kDefaultWindowMs));
  // Reversed times are swapped, not refused: start 200 and end 100 become 100 to 200.
  out.start_ms = std::min(start, end);
  out.end_ms = std::max(start, end);
  return out;
}

quarn_core::Async<http::Response> config(const AppState& state, http::Request& /*request*/) {
  // Awaited before the read below, so the settings are gathered only after the collect request has
  // completed.
  co_await runtime::request_collect(state.runtime);
  auto reply = co_await quarn_core::run_blocking([&] { return read_config(state); });
  if (!reply) co_return http::error_reply(reply.error());
  co_return http::typed_reply(*reply);
}

quarn_core::Async<http::Response> purge(const AppState& state, http::Request& /*request*/) {
  auto purged = co_await changes::purge_history(state);
  if (!purged) co_return http::error_reply(purged.error());
  co_return http::typed_reply(
      PurgeReply{.removed_days = purged->removed_days, .storage = std::move(purged->storage)});
}

quarn_core::Async<http::Response> query(const AppState& state, http::Request& request) {
  auto q = http::extract_query<HistoryQuery>(request);
  if (!q) co_return std::move(q.error());
  co_await runtime::request_collect(state.runtime);
  // The history query keeps the count within its own bounds.
  auto got = co_await quarn_core::run_blocking([&] { return run_query(state, *q, q->max_points); });
  if (!got) co_return http::error_reply(got.error());
  // Reports the resolved times, so a caller who left them out or reversed them sees the range that
  // was used.
  co_return http::typed_reply(HistoryQueryReply{.start_ms = got->range.start_ms,
                                                .end_ms = got->range.end_ms,
                                                .series = std::move(got->series),
                                                .read_only = true});
}

// The trailing underscore is needed because export is a C++ keyword.
quarn_core::Async<http::Response> export_(const AppState& state, http::Request& request) {
  auto q = http::extract_query<HistoryQuery>(request);
  if (!q) co_return std::move(q.error());
  co_await runtime::request_collect(state.runtime);
  // Requests outside the export bounds are moved to the nearer bound instead of being refused.
  const std::uint64_t points = std::clamp(q->max_points, kExportMinPoints, kExportMaxPoints);
  auto csv = co_await quarn_core::run_blocking([&]() -> Result<std::string> {
    auto got = run_query(state, *q, points);
    if (!got) return std::unexpected(std::move(got.error()));
    // Taken only after run_query has returned, and held while the CSV text is built from the
    // series it handed back.
    const auto engine = state.runtime->history.lock();
    return hs::HistoryEngine::export_csv(got->series);
  });
  if (!csv) co_return http::error_reply(csv.error());
  http::Response r = http::Response::text(200, std::move(*csv), kCsvType);
  r.headers().set("Content-Disposition", kCsvDisposition);
  co_return r;
}

// Writes the members in a fixed order into one object. config_error is left out entirely when
// there is none, so clients must test for its presence and not for null.
quarn_core::Status write_reply_body(quarn_core::json::Emitter& e, const HistoryConfigReply& reply) {
  namespace record = quarn_core::record;
  e.begin_object();
  write_groups_member(e, reply.groups);
  hs::write_storage_member(e, reply.storage);
  record::member(e, "tags", reply.tags);
  if (reply.config_error) record::member(e, "config_error", *reply.config_error);
  record::member(e, "read_only", reply.read_only);
  e.end_object();
  return {};
}

// Storage goes through the same writer as in the settings reply, so both replies describe it in
// the same form.
quarn_core::Status write_reply_body(quarn_core::json::Emitter& e, const PurgeReply& reply) {
  e.begin_object();
  quarn_core::record::member(e, "removed_days", reply.removed_days);
  hs::write_storage_member(e, reply.storage);
  e.end_object();
  return {};
}

}  // namespace halvane::history_api
