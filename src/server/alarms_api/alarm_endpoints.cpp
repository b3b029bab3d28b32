/*
 * Answers the alarm routes from the alarm engine, its history store and the project's rule file.
 * Bodies and queries are parsed first, so a bad one is answered before the engine is touched, and
 * the handlers' own file, store and engine work runs on the blocking pool. Acknowledging goes
 * straight to the engine. Shelving takes the project lock, finds the rule in the file, calls the
 * engine and re-evaluates the alarms before it replies.
 */
#include "server/alarms_api/alarm_endpoints.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "alarm/engine/alarm_engine.hpp"
#include "core/alarm/ack_req.hpp"
#include "core/async/run_blocking.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "server/alarms_api/alarm_records.hpp"
#include "server/alarms_api/engine_call.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/extract/query.hpp"
#include "server/app_state.hpp"
#include "server/http/error_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/project/project_files.hpp"
#include "core/async/async_semaphore.hpp"
#include "server/runtime/collect_loop.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/reevaluate_alarms.hpp"
#include "server/runtime/runtime_reads.hpp"

namespace halvane::alarms_api {
namespace {

using quarn_alarm::engine::AlarmEngine;
using quarn_core::alarm::AckReq;
using quarn_core::alarm::AlarmSeverity;

std::string alarm_id_of(const http::Request& request) {
  return std::string(request.param("id").value_or(""));
}

// Fills only the counts that follow from the alarm list; the caller adds shelved, history_total
// and rule_total. Acknowledgement and severity are counted independently: two critical alarms, one
// of them acknowledged, and one unacknowledged low alarm give active 3, unacked 2, critical 2 and
// low 1.
AlarmCounts count_alarms(const std::vector<ActiveAlarm>& alarms) {
  AlarmCounts c;
  c.active = alarms.size();
  for (const ActiveAlarm& a : alarms) {
    if (!a.acknowledged) ++c.unacked;
    switch (a.severity) {
      case AlarmSeverity::critical:
        ++c.critical;
        break;
      case AlarmSeverity::high:
        ++c.high;
        break;
      case AlarmSeverity::medium:
        ++c.medium;
        break;
      case AlarmSeverity::low:
        ++c.low;
        break;
    }
  }
  return c;
}

// The optional acknowledgement body with both texts trimmed and cut.
quarn_core::Async<http::Extracted<AckReq>> read_ack(http::Request& request) {
  auto body = co_await http::extract_optional_json<AckReq>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // A request without a body counts as a default AckReq, so an acknowledgement need not carry a
  // name or a note.
  AckReq ack = body->value_or(AckReq{});
  co_return AckReq{.ack_by = operator_text(ack.ack_by), .note = operator_text(ack.note)};
}

}  // namespace

std::string operator_text(std::string_view text) {
  // Trimming comes first so that leading blanks do not use up the allowance: ten spaces followed
  // by 205 letters give the first 200 letters, not 190.
  return std::string(quarn_core::text::cut_chars(quarn_core::text::trim(text), kOperatorTextChars));
}

std::int64_t history_limit(std::uint64_t limit) {
  // Clamped while still unsigned, so a huge value cannot turn negative in the cast: 0 becomes 1
  // and 1000 becomes 500.
  return static_cast<std::int64_t>(std::clamp(limit, kMinHistoryLimit, kMaxHistoryLimit));
}

std::int64_t history_offset(std::uint64_t offset) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The comparison is unsigned too: 2^63 comes down to 2^63 - 1, which the cast keeps, and smaller
  // offsets pass unchanged.
  return static_cast<std::int64_t>(std::min(offset, kMax));
}

quarn_core::Async<http::Response> active_summary(const AppState& state,
                                                 http::Request& /*request*/) {
  // Has to come before the reads below; after them, the first reply would show the state from
  // before the collection pass.
  co_await runtime::request_collect(state.runtime);
  runtime::CollectRuntime& rt = *state.runtime;
  // Each read takes the engine lock for itself; an evaluation may run between them.
  ActiveSummary reply = co_await quarn_core::run_blocking([&] {
    ActiveSummary out;
    out.alarms = runtime::active_alarms(rt);
    out.shelves = runtime::active_shelves(rt);
    out.summary = count_alarms(out.alarms);
    // Taken from the list being sent, so this count and the shelves in the reply agree.
    out.summary.shelved = out.shelves.size();
    out.summary.history_total = runtime::alarm_history_total(rt);
    // A rule file that cannot be loaded does not fail the summary: rule_total keeps its default
    // and the alarms are still sent.
    if (auto rules = project::load_alarm_rules(state.data_dir))
      out.summary.rule_total = rules->size();
    // This is the error kept by the runtime, not the outcome of the load just above, so the two
    // can differ.
    out.rules_error = *rt.alarm_rules.error.lock();
    return out;
  });
  co_return http::typed_reply(reply);
}

quarn_core::Async<http::Response> alarm_history(const AppState& state, http::Request& request) {
  auto query = http::extract_query<AlarmHistoryQuery>(request);
  if (!query) co_return std::move(query.error());
  const runtime::AlarmStore store = runtime::alarm_store(*state.runtime);
  auto page = co_await quarn_core::run_blocking([&]() -> quarn_core::Result<HistoryPage> {
    auto items = store.query_history_range(
        query->start_ms, query->end_ms, history_limit(query->limit), history_offset(query->offset));
    if (!items) return std::unexpected(std::move(items.error()));
    // The total ignores start_ms and end_ms: with 40 rows in the range and 1000 stored, the reply
    // says 1000. A client cannot work out the number of pages of a filtered query from it.
    return HistoryPage{.items = std::move(*items), .total = store.history_total()};
  });
  if (!page) co_return http::error_reply(page.error());
  co_return http::typed_reply(*page);
}

quarn_core::Async<http::Response> ack_all(const AppState& state, http::Request& request) {
  auto ack = co_await read_ack(request);
  if (!ack) co_return std::move(ack.error());
  runtime::CollectRuntime& rt = *state.runtime;
  auto done = co_await quarn_core::run_blocking([&] {
    return with_engine(rt, [&](AlarmEngine& engine) {
      // The clock is read inside the engine callback, so time spent waiting for the engine does
      // not make the stamp older.
      return engine.acknowledge_all(ack->ack_by, ack->note, rt.clock.now_ms());
    });
  });
  if (!done) co_return http::error_reply(done.error());
  co_return http::typed_reply(AckAllReply{.acknowledged = *done});
}

quarn_core::Async<http::Response> acknowledge(const AppState& state, http::Request& request) {
  // The id goes to the engine as the path gave it, without the rule file lookup that shelve makes.
  const std::string id = alarm_id_of(request);
  auto ack = co_await read_ack(request);
  if (!ack) co_return std::move(ack.error());
  runtime::CollectRuntime& rt = *state.runtime;
  auto alarm = co_await quarn_core::run_blocking([&] {
    return with_engine(rt, [&](AlarmEngine& engine) {
      return engine.acknowledge(id, ack->ack_by, ack->note, rt.clock.now_ms());
    });
  });
  if (!alarm) co_return http::error_reply(alarm.error());
  co_return http::typed_reply(*alarm);
}

quarn_core::Async<http::Response> shelve(const AppState& state, http::Request& request) {
  const std::string id = alarm_id_of(request);
  auto body = co_await http::extract_json<ShelveReq>(request);
  if (!body) co_return std::move(body.error());
  // Taken after the body is parsed, so a slow or malformed request does not hold the project lock.
  // The guard lives until the coroutine returns, which keeps other holders of this lock out from
  // the rule lookup to the end of the re-evaluation.
  auto guard = co_await state.project_lock->lock();
  runtime::CollectRuntime& rt = *state.runtime;

  auto rules =
      co_await quarn_core::run_blocking([&] { return project::load_alarm_rules(state.data_dir); });
  if (!rules) co_return http::error_reply(rules.error());
  // The iterator points into *rules and is dereferenced in the engine call below, so the list must
  // stay alive and unmodified until then.
  const auto rule = std::ranges::find(*rules, id, &AlarmRule::id);
  if (rule == rules->end())
    co_return http::error_reply(
        quarn_core::Error(quarn_core::ErrorKind::not_found, fmt::format("找不到报警规则：{}", id)));

  const std::string by = operator_text(body->shelved_by);
  const std::string reason = operator_text(body->reason);
  auto shelf = co_await quarn_core::run_blocking([&] {
    return with_engine(rt, [&](AlarmEngine& engine) {
      return engine.shelve_rule(*rule, body->duration_min, by, reason, rt.clock.now_ms());
    });
  });
  if (!shelf) co_return http::error_reply(shelf.error());
  // Must follow the engine call, so that the evaluation sees the new shelf. A refused shelving has
  // returned above and re-evaluates nothing.
  co_await runtime::reevaluate_alarms(rt);
  co_return http::typed_reply(*shelf);
}

quarn_core::Async<http::Response> unshelve(const AppState& state, http::Request& request) {
  std::string id = alarm_id_of(request);
  // A false result is not an error: the reply still goes out normally, with existed set to false.
  // The id is moved into that reply only after its last use here.
  auto lifted = co_await runtime::unshelve_rule(*state.runtime, id);
  if (!lifted) co_return http::error_reply(lifted.error());
  co_return http::typed_reply(UnshelveReply{.existed = *lifted, .rule_id = std::move(id)});
}

}  // namespace halvane::alarms_api
