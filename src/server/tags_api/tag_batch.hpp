#pragma once
// POST /api/tags/batch-rename/preview, /batch-rename, /batch-create and
// /sync-screens: many rows of the tag table in one request. The three edits
// hold the project lock from after the request is decoded until the reply is
// built; the preview takes none.

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/record/fields.hpp"
#include "server/http/async.hpp"
#include "server/tags_api/tag_common.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::tags_api {

// What an applied batch rename changed.
struct BatchRenameResult {
  std::uint64_t renamed = 0;                   // rename pairs applied
  std::vector<std::string> touched_screens{};  // ascending, each once
  std::uint64_t touched_alarms = 0;            // distinct rules changed

  friend bool operator==(const BatchRenameResult&, const BatchRenameResult&) = default;
};

constexpr auto record_table(std::type_identity<BatchRenameResult>) {
  namespace r = quarn_core::record;
  using R = BatchRenameResult;
  return r::table<R>("BatchRenameResult", r::required("renamed", &R::renamed),
                     r::required("touched_screens", &R::touched_screens),
                     r::required("touched_alarms", &R::touched_alarms));
}

// The reply of the screen sync: tags taken over, and the table's size after.
struct ScreenSyncResult {
  std::uint64_t added = 0;
  std::uint64_t total = 0;

  friend bool operator==(const ScreenSyncResult&, const ScreenSyncResult&) = default;
};

constexpr auto record_table(std::type_identity<ScreenSyncResult>) {
  namespace r = quarn_core::record;
  using R = ScreenSyncResult;
  return r::table<R>("ScreenSyncResult", r::required("added", &R::added),
                     r::required("total", &R::total));
}

// One old name and the name it gets.
using RenamePair = std::pair<std::string, std::string>;

// The loaded copies a batch rename rewrites, and which of them changed.
struct BatchRenameApplied {
  BatchRenameResult result;
  bool rules_changed = false;
  bool groups_changed = false;
  bool oee_changed = false;
};

// A refusal of the rewrite, as status and `error`.
struct BatchRenameFault {
  unsigned status = 400;
  std::string error;
};

// Renames every pair on the copies through temporary names stamped with
// `now_ns`, so swaps and shifts within the batch cannot collide: every old
// name to its temporary name, then every temporary name to its new name. A
// temporary name already in use gives 409; a formula that cannot be rewritten
// gives 400, after which the copies are half changed and must not be saved.
// The formulas are not checked here.
[[nodiscard]] std::expected<BatchRenameApplied, BatchRenameFault> apply_batch_rename(
    const std::vector<RenamePair>& pairs, std::int64_t now_ns, std::vector<TagDef>& tags,
    TagUses& uses);

// 200 with the plan, ok or not; writes nothing.
[[nodiscard]] quarn_core::Async<http::Response> batch_rename_preview(const AppState& state,
                                                                     http::Request& request);
// Renames the planned tags and every use, checks the formulas and saves the
// changed files together; one pass runs before the answer.
[[nodiscard]] quarn_core::Async<http::Response> batch_rename(const AppState& state,
                                                             http::Request& request);
// 201 with the names of a numbered series appended to the table; wakes the
// collection loop.
[[nodiscard]] quarn_core::Async<http::Response> batch_create(const AppState& state,
                                                             http::Request& request);
// Appends the tags the screens bind to but the table lacks. Reads no body and
// wakes nothing; with nothing missing nothing is written.
[[nodiscard]] quarn_core::Async<http::Response> sync_screens(const AppState& state,
                                                             http::Request& request);

}  // namespace halvane::tags_api
