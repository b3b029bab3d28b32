#pragma once
// The changes of one screen: a whole save, a list of partial edits, the
// auto-binding of points to tags, and the delete with its backup. The tools
// and the plan apply both come through here; where a direct write and a
// confirmed plan keep different rules, the rule is a field of the request.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/screen/screen.hpp"
#include "design/autobind/records.hpp"
#include "design/layout/geometry_check.hpp"
#include "design/topology/report.hpp"
#include "server/changes/delete_check.hpp"
#include "server/project/screens.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::changes {

// What the topology check and the layout say of a screen about to be written.
struct ScreenChecks {
  quarn_design::topology::TopologyReport topology;
  quarn_design::layout::GeometryCheck geometry;
};

// Which findings keep a screen from being written.
enum class ScreenCheckRule {
  topology,  // topology errors refuse; the geometry is only reported
  sound,     // topology or geometry errors refuse (a confirmed plan checks again)
  none,      // nothing refuses: the caller overrode the topology check
};

// What a failed tag sync after the save does. Either way the screen stays saved.
enum class TagSyncFailure {
  ignore,  // counts as nothing added
  fail,    // fails the write, saying that the screen was saved; no refresh runs
};

// A screen write that got past its load and edit. When the checks refuse it
// nothing is written and nothing refreshed; the screen and checks say why.
struct ScreenWritten {
  quarn_core::screen::Screen screen;  // as written, or as it would have been
  ScreenChecks checks{};
  bool refused = false;
  std::optional<project::SavedScreen> saved{};  // none when refused
  std::size_t symbol_misses = 0;              // the unit names the symbols lack, counted
  std::size_t synced_tags = 0;                // tags added to the table
};

struct ScreenSaveRequest {
  quarn_core::screen::Screen screen;
  bool sync_tags = true;
  ScreenCheckRule check = ScreenCheckRule::topology;
  TagSyncFailure sync_failure = TagSyncFailure::ignore;
};

// Checks the screen (before taking the lock: it needs no file), then under the
// project lock saves it with a copy of the previous file, records its symbol
// misses (a failure counts 0) and, when asked, adds its missing tags; without
// the lock one collection pass runs. Fails with the store's error, and with
// TagSyncFailure::fail with the failed sync's.
[[nodiscard]] quarn_core::Async<quarn_core::Result<ScreenWritten>> save_screen(
    const AppState& state, ScreenSaveRequest request);

struct ScreenPatchRequest {
  std::string id;
  std::vector<quarn_core::json::Value> ops;
  bool sync_tags = false;
  ScreenCheckRule check = ScreenCheckRule::topology;
  TagSyncFailure sync_failure = TagSyncFailure::ignore;
  // A failed read of a screen that is there, or a failed save, names its step
  // ("读取画面失败：…", "保存局部修改失败：…"); otherwise the cause alone.
  bool name_failed_step = false;
};

// Loads, edits, checks and saves under one hold of the project lock, so two
// patches never lose an edit; symbol misses and tags as for the save, then one
// collection pass. Fails not_found for a missing screen, with the patch
// engine's invalid_input for an op it refuses, and with the store's error.
[[nodiscard]] quarn_core::Async<quarn_core::Result<ScreenWritten>> patch_screen(
    const AppState& state, ScreenPatchRequest request);

struct AutoBindRequest {
  std::string id;
  quarn_design::autobind::AutoBindReport report;
  // Save even when the report changes nothing (a confirmed plan is carried
  // out as it stands); otherwise such a write touches no file.
  bool save_unchanged = false;
  TagSyncFailure sync_failure = TagSyncFailure::ignore;
  // As for the patch, with "写入绑点失败：…" for the save.
  bool name_failed_step = false;
};

struct ScreenBound {
  std::string title;
  std::size_t applied = 0;                    // fields the report changed
  std::optional<project::SavedScreen> saved{};  // none when nothing was written
  std::size_t synced_tags = 0;
};

// Writes the report into the screen reloaded under the project lock, saves it
// and adds its missing tags (symbol misses are not counted); one collection
// pass when something was saved. Fails not_found for a screen gone since the
// report was made, and with the store's error.
[[nodiscard]] quarn_core::Async<quarn_core::Result<ScreenBound>> auto_bind_screen(
    const AppState& state, AutoBindRequest request);

struct ScreenDeleteRequest {
  std::string id;
  // Also drop the rules and equipment that name the screen and the links
  // other screens hold to it.
  bool cleanup_related = false;
};

// The screen delete with its backup first (changes/screen_delete.hpp gives
// the steps; a failed backup is a warning), under the project lock; then,
// without it, the screen's live state is dropped, one pass runs over the
// screens that remain and the alarms are evaluated again, so no screen keeps
// a mark from a device of the deleted one. Fails not_found for a missing
// screen, and refuses (invalid_input) its own failures: a screen that does
// not load, a folder that stays, references that cannot be saved.
[[nodiscard]] quarn_core::Async<quarn_core::Result<changes::ScreenDeleteResult>> delete_screen(
    const AppState& state, ScreenDeleteRequest request);

}  // namespace halvane::changes
