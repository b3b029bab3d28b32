#pragma once
// The changes of single rows of the tag table: create, update (a new name is
// carried into every use), the plain rename a confirmed plan makes, delete,
// and the merge of given tags a plan makes. Each takes the project lock,
// loads, checks, saves on the blocking pool, releases the lock and then puts
// the change in force. Errors carry their kind from where they are made.
//
// Below them, the rename's blocking steps, which the batch rename shares:
// copies of a project view, one name carried into every use on the copies,
// and the one save of whatever the renames changed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/async.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/project/project_view.hpp"
#include "server/runtime/collect_config.hpp"
#include "tags/expr/idents.hpp"
#include "tags/refs/tag_reference.hpp"

namespace quarn_plugins::host {
class PluginRecords;
}

namespace halvane::project {
class ScreenSummaryCache;
}  // namespace halvane::project

namespace halvane {
struct AppState;
}

namespace halvane::changes {

using quarn_core::project::ProjectView;
using quarn_core::tag_table::TagDef;

// ---- the checks every tag change shares ----

// Whether `name`, after its leading white space, begins with "System_"
// (case-sensitive): the names the engine keeps for its own tags.
[[nodiscard]] bool has_reserved_prefix(std::string_view name);

// The tag rules, then whether its channel and address fit the settings: one
// list, in that order; empty when the tag may be stored.
[[nodiscard]] std::vector<std::string> check_tag_def(const TagDef& tag,
                                                     const runtime::CollectConfig& settings,
                                                     quarn_plugins::host::PluginRecords& plugins);

// The row carrying exactly `name` (no trimming, no case folding), or null.
[[nodiscard]] TagDef* find_tag(std::vector<TagDef>& tags, std::string_view name);

// Blocking: the project view with the system tags in force (see
// project::load_project_view for what may fail it).
[[nodiscard]] quarn_core::Result<std::shared_ptr<const ProjectView>> load_view(
    const AppState& state);

// ---- the rename's steps (blocking, lock held by the caller) ----

// Copies of the files a rename rewrites, and which of their records changed.
struct RenameCopies {
  std::vector<TagDef> tags;
  std::vector<quarn_core::screen::Screen> screens;
  std::vector<quarn_core::alarm::AlarmRule> rules;
  std::vector<quarn_core::history::HistoryGroup> groups;
  quarn_core::oee::OeeProjectConfig oee;
  bool groups_loaded = true;
  bool oee_loaded = true;

  std::set<std::string> touched_screens;  // ids
  std::set<std::size_t> touched_rules;    // positions
  std::set<std::size_t> touched_groups;
  std::set<std::size_t> touched_equipments;

  // The ids of the touched screens in screen order.
  [[nodiscard]] std::vector<std::string> touched_in_order() const;
};

[[nodiscard]] RenameCopies copies_of(const ProjectView& view);

// Carries `from` to `to` into every use: screen points and status tags,
// calculated-tag formulas, alarm rules, history groups and the five signals
// of each equipment. The rows' own names are the caller's. A formula that
// cannot be rewritten fails (invalid_input) with the rewrite's message; the
// copies are then half changed and must not be saved.
[[nodiscard]] quarn_core::Status rename_uses(RenameCopies& copies, std::string_view from,
                                             std::string_view to);

// The same for every pair of `renames` at once, each use visited once.
[[nodiscard]] quarn_core::Status rename_uses(RenameCopies& copies,
                                             const quarn_tags::expr::IdentRenames& renames);

// Which change renamed: each has its own wording of the same refusal.
enum class RenameEntry {
  tag_update,    // PUT /api/tags/{name} with a new name: the update's own refusal text
  batch_rename,  // "批量改名后公式校验未通过，未保存：…"
  plan_rename,   // the plan's rename_tag: "改名后计算点校验失败：…"
};

// The refusal of a rename whose formulas fail the check once the name is
// carried into them, the same for every entry: invalid_input, the messages
// joined by "；" after the entry's wording, every message under the details.
[[nodiscard]] quarn_core::Error renamed_formulas_refused(RenameEntry entry,
                                                         std::vector<std::string> problems);

// Saves together the touched screens in loaded order, the table, and each of
// alarms.json, history.json and oee.json only when a rename changed it (never
// one that did not load). A failed write puts back the files written before
// it; the error's chain says which failed.
[[nodiscard]] quarn_core::Status save_renamed(const std::filesystem::path& data_dir,
                                              const RenameCopies& copies,
                                              project::ScreenSummaryCache& summaries,
                                              const quarn_core::Clock& clock);

// ---- the operations ----

// The name is trimmed. Refused before the table is read when the name is
// reserved or the tag breaks its rules; 409 when the name exists. Saved last
// in memory (the store sorts the file), then the loop is woken and one pass
// runs. The stored tag.
[[nodiscard]] quarn_core::Async<quarn_core::Result<TagDef>> create_tag(const AppState& state,
                                                                       TagDef tag);

struct TagUpdateRequest {
  std::string old_name;  // as given, untrimmed
  TagDef tag;            // its name is trimmed
};

// What an update or a rename changed.
struct TagRenameOutcome {
  TagDef tag;                                // as stored
  std::vector<std::string> touched_screens;  // in screen order
  std::size_t touched_rules = 0;
  std::size_t touched_groups = 0;
  std::size_t touched_equipments = 0;
};

// Replaces the row in place; a new name is carried into every use and the
// changed files are saved together; one pass runs after. A formula check
// that fails is `quarn_core::refusal` of its messages, or with a new name
// renamed_formulas_refused; a failed save has the whole chain as its message.
[[nodiscard]] quarn_core::Async<quarn_core::Result<TagRenameOutcome>> update_tag(
    const AppState& state, TagUpdateRequest request);

struct TagRenameRequest {
  std::string from;
  std::string to;
};

// Only the name changes, as a confirmed change plan asks it: the tag must
// still exist (not_found "变量「…」已不存在") and the new name be free;
// formulas are checked after the rewrite (renamed_formulas_refused). The
// save's error is as the saver made it. One pass runs after.
[[nodiscard]] quarn_core::Async<quarn_core::Result<TagRenameOutcome>> rename_tag(
    const AppState& state, TagRenameRequest request);

// A delete that the tag's uses block writes nothing and comes back with
// `deleted` false and the impact that blocks it; the entry says so in its
// own words. Puts nothing in force: the next pass reads the table without it.
struct TagDeleteOutcome {
  quarn_tags::refs::ImportRowAction impact;
  bool deleted = false;
};

[[nodiscard]] quarn_core::Async<quarn_core::Result<TagDeleteOutcome>> delete_tag(
    const AppState& state, std::string name);

// The impact of deleting `name`, or of renaming it when `rename_to` is set;
// not_found when the table lacks it. Takes no lock, writes nothing.
[[nodiscard]] quarn_core::Async<quarn_core::Result<quarn_tags::refs::ImportRowAction>>
tag_impact(const AppState& state, std::string name, std::optional<std::string> rename_to);

struct TagUpsertOutcome {
  std::size_t added = 0;
  std::size_t updated = 0;
  std::size_t total = 0;
};

// Each given tag replaces the first row of its name, else is appended, after
// the rule and channel checks; system rows are dropped from the saved table.
// The loop is woken and one pass runs after. Its refusals are worded as the
// second check of a confirmed change ("二次校验失败：…"), the one place that
// merges tags.
[[nodiscard]] quarn_core::Async<quarn_core::Result<TagUpsertOutcome>> upsert_tags(
    const AppState& state, std::vector<TagDef> tags);

}  // namespace halvane::changes
