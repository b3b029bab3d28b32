#pragma once
// The history endpoints under /api/history: the groups of project/history.json
// with their checks, the storage figures and purge of the day files, and the
// query and CSV export of recorded series. Group edits and the purge hold the
// project lock from their first read to the reply; the reads take none.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/history/group.hpp"
#include "core/history/query.hpp"
#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::history_api {

using quarn_core::history::HistoryGroup;
using quarn_core::history::HistoryQuery;

// Without a group enabled, or before any configuration was read.
inline constexpr std::uint32_t kDefaultKeepDays = quarn_core::history::kDefaultRetentionDays;
// A name-less query shows this many tags of the groups.
inline constexpr std::size_t kDefaultTagCount = 3;
inline constexpr std::size_t kMaxQueryTags = 20;
inline constexpr std::int64_t kDefaultWindowMs = 86'400'000;
inline constexpr std::uint64_t kExportMinPoints = 100;
inline constexpr std::uint64_t kExportMaxPoints = 2000;
inline constexpr std::size_t kGroupNameChars = 80;

// The id trimmed, the name trimmed and cut to 80 characters, the tags trimmed,
// emptied ones dropped, byte-sorted and unique; the rest as received.
[[nodiscard]] HistoryGroup normalize_group(HistoryGroup group);

// The largest retention of the enabled groups; 90 without any.
[[nodiscard]] std::uint32_t keep_days(const std::optional<std::vector<HistoryGroup>>& groups);

struct ResolvedQuery {
  std::vector<std::string> names;  // at most 20, request order, repeats kept
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;  // never below start_ms
};

// Blocking: without names in `tags`, the first three distinct tags of the
// groups by ascending id are read from the project (none when it does not
// read). The range defaults to the 24 hours before `now_ms`, saturating at the
// ends of the 64-bit range, and a reversed pair is swapped.
[[nodiscard]] ResolvedQuery parse_query(const HistoryQuery& query,
                                        const std::filesystem::path& data_dir, std::int64_t now_ms);

[[nodiscard]] quarn_core::Async<http::Response> config(const AppState& state,
                                                       http::Request& request);
// 201 with the stored group.
[[nodiscard]] quarn_core::Async<http::Response> create_group(const AppState& state,
                                                             http::Request& request);
// The group under the path id, replaced in place; the body's id is ignored.
[[nodiscard]] quarn_core::Async<http::Response> update_group(const AppState& state,
                                                             http::Request& request);
// 200 with the removed group.
[[nodiscard]] quarn_core::Async<http::Response> delete_group(const AppState& state,
                                                             http::Request& request);
// The body, if any, is ignored.
[[nodiscard]] quarn_core::Async<http::Response> purge(const AppState& state,
                                                      http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> query(const AppState& state,
                                                      http::Request& request);
// The series as a CSV download, at 100..2000 points each.
// (The route's handler `export`, a reserved word here.)
[[nodiscard]] quarn_core::Async<http::Response> export_(const AppState& state,
                                                        http::Request& request);

}  // namespace halvane::history_api
