#pragma once
// GET /api/alarms/active and /api/alarms/history, the acknowledgement of one
// or every alarm, and shelving a rule. The engine lock is taken around each
// single engine call only; shelving also holds the project lock through its
// re-evaluation.

#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::alarms_api {

// Operator names, notes and reasons reach the engine trimmed and cut to this
// many characters.
inline constexpr std::size_t kOperatorTextChars = 200;
// The page size of the history.
inline constexpr std::uint64_t kMinHistoryLimit = 1;
inline constexpr std::uint64_t kMaxHistoryLimit = 500;

// Trimmed of Unicode white space, then its first kOperatorTextChars characters.
[[nodiscard]] std::string operator_text(std::string_view text);

// The limit brought into 1..500.
[[nodiscard]] std::int64_t history_limit(std::uint64_t limit);
// The offset as SQLite takes it: one past the signed range stays at its
// maximum, which skips every row, rather than wrapping into a negative
// offset, which SQLite reads as none.
[[nodiscard]] std::int64_t history_offset(std::uint64_t offset);

// Always 200: the alarms, the shelves, their counts, the kept reload error of
// the rule file (left out when none) and `read_only`. The first call after
// start-up waits for one collection pass.
[[nodiscard]] quarn_core::Async<http::Response> active_summary(const AppState& state,
                                                               http::Request& request);
// A page of recovered alarms, newest first, with the whole history's total;
// 500 with the database text when the query fails.
[[nodiscard]] quarn_core::Async<http::Response> alarm_history(const AppState& state,
                                                              http::Request& request);
// 200 {"acknowledged":n}; 500 on a write failure. Re-evaluates nothing.
[[nodiscard]] quarn_core::Async<http::Response> ack_all(const AppState& state,
                                                        http::Request& request);
// The alarm of the rule id, else of the alarm id: 200 with it, 404 with the
// engine's message on any failure, a failed write included.
[[nodiscard]] quarn_core::Async<http::Response> acknowledge(const AppState& state,
                                                            http::Request& request);
// 200 with the shelf once the alarms are re-evaluated; 404 for an unknown
// rule, checked before the duration; 400 when the engine refuses, a failed
// write included.
[[nodiscard]] quarn_core::Async<http::Response> shelve(const AppState& state,
                                                       http::Request& request);
// 200 {"existed":…,"rule_id":…} after the re-evaluation; the id is not looked
// up among the rules. 500 when the shelf row cannot be deleted.
[[nodiscard]] quarn_core::Async<http::Response> unshelve(const AppState& state,
                                                         http::Request& request);

}  // namespace halvane::alarms_api
