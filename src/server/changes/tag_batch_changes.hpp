#pragma once
// The changes of many rows of the tag table at once: the batch rename (with
// its plan, which writes nothing), the numbered series, and the sync of the
// tags the screens bind to but the table lacks. The three changes take the
// project lock for their load, check and save.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/record/fields.hpp"
#include "core/tag_table/batch_rename.hpp"
#include "server/changes/tag_changes.hpp"
#include "tags/batch/batch_create_request.hpp"
#include "tags/batch/batch_create_result.hpp"
#include "tags/batch/rename_plan.hpp"

namespace halvane::changes {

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

// The screen sync's outcome: tags taken over, and the table's size after.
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

// Blocking. Renames every pair on the copies through temporary names stamped
// with `now_ns`, so swaps and shifts within the batch cannot collide: every
// old name to its temporary name, then every temporary name to its new name.
// A temporary name already in use is a conflict; a formula that cannot be
// rewritten is invalid_input, after which the copies are half changed and
// must not be saved. The formulas are not checked here.
[[nodiscard]] quarn_core::Result<BatchRenameResult> apply_batch_rename(
    const std::vector<RenamePair>& pairs, std::int64_t now_ns, RenameCopies& copies);

// The plan over the project as it is, ok or not; writes nothing, takes no lock.
[[nodiscard]] quarn_core::Async<quarn_core::Result<quarn_tags::batch::BatchRenamePreview>>
preview_batch_rename(const AppState& state, quarn_core::tag_table::BatchRenameRequest request);

// Plans, renames the planned tags and every use, checks the formulas and
// saves the changed files together; one pass runs after. A plan that is not
// ok is refused with its failing items as details; a failed save has the
// whole chain as its message.
[[nodiscard]] quarn_core::Async<quarn_core::Result<BatchRenameResult>> batch_rename_tags(
    const AppState& state, quarn_core::tag_table::BatchRenameRequest request);

// The names of a numbered series appended to the table; wakes the loop.
[[nodiscard]] quarn_core::Async<quarn_core::Result<quarn_tags::batch::BatchCreateResult>>
batch_create_tags(const AppState& state, quarn_tags::batch::BatchCreateRequest request);

// Appends the tags the screens bind to but the table lacks; with nothing
// missing nothing is written. Puts nothing in force.
[[nodiscard]] quarn_core::Async<quarn_core::Result<ScreenSyncResult>> sync_tags_from_screens(
    const AppState& state);

}  // namespace halvane::changes
