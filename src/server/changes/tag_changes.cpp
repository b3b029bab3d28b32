/*
 * Carries out the changes of single tags and of a given list of tags, and holds the steps the
 * batch rename shares with them. Each change takes the project lock, does its file work in a
 * blocking job and saves only after its checks. A rename copies the loaded view, edits the row,
 * rewrites the uses while noting what it touched, and then saves the table with just the touched
 * parts. After the save the lock is released and a collect pass runs, except for a delete, which
 * triggers no refresh. The impact query works without the lock.
 */
#include "server/changes/tag_changes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>

#include "core/async/async_semaphore.hpp"
#include "core/async/run_blocking.hpp"
#include "core/text/white_space.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/app_state.hpp"
#include "server/changes/check_calc_tags.hpp"
#include "server/changes/refresh.hpp"
#include "server/changes/refusals.hpp"
#include "server/project/project_files.hpp"
#include "server/project/project_view.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/calc_tags.hpp"
#include "server/runtime/channel_checks.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "tags/refs/references.hpp"
#include "tags/refs/rename.hpp"
#include "tags/validate/tag_rules.hpp"

namespace halvane::changes {
namespace {

using quarn_core::ErrorKind;
using quarn_core::Result;
using quarn_core::fail;
using quarn_core::tag_table::TagKind;

constexpr std::string_view kCreateReserved = "系统内置变量（System_*）由引擎自动维护，不能手动新建";
constexpr std::string_view kDeleteReserved = "系统内置变量（System_*）不允许删除";

std::unexpected<quarn_core::Error> not_found(std::string_view name) {
  return fail(ErrorKind::not_found, fmt::format("找不到变量：{}", name));
}

// The same kind as not_found in other words: rename_tag answers with this text, the update, the
// delete and the impact query with the one above.
std::unexpected<quarn_core::Error> tag_gone(std::string_view name) {
  return fail(ErrorKind::not_found, fmt::format("变量「{}」已不存在", name));
}

Result<std::vector<TagDef>> load_table(const AppState& state) {
  return project::load_tags(state.data_dir);
}

quarn_core::Status save_table(const AppState& state, const std::vector<TagDef>& tags) {
  return project::save_tags(state.data_dir, tags, *state.runtime->files, state.runtime->clock);
}

// The rename on copies of the view: the row `from` gets `to` from the caller.
Result<RenameCopies> renamed_copies(const ProjectView& view, std::string_view from,
                                    std::string_view to,
                                    const std::function<void(std::vector<TagDef>&)>& edit_row) {
  RenameCopies copies = copies_of(view);
  // The edit comes before the rewrite, so that the rewrite also runs over the row the caller has
  // just put in. The caller must have made sure that the row exists.
  edit_row(copies.tags);
  // An update that keeps the name has no uses to rewrite: the touched sets stay empty, and
  // save_renamed then passes on the table alone.
  if (from != to)
    if (auto done = rename_uses(copies, from, to); !done) return std::unexpected(done.error());
  return copies;
}

TagRenameOutcome outcome_of(TagDef tag, const RenameCopies& copies) {
  return TagRenameOutcome{.tag = std::move(tag),
                          .touched_screens = copies.touched_in_order(),
                          .touched_rules = copies.touched_rules.size(),
                          .touched_groups = copies.touched_groups.size(),
                          .touched_equipments = copies.touched_equipments.size()};
}

}  // namespace

// ---- the shared checks ----

bool has_reserved_prefix(std::string_view name) {
  // Leading white space is skipped, so a blank before the prefix does not hide it. This matters to
  // delete_tag, which passes the name as it was given.
  return quarn_core::text::trim_start(name).starts_with(quarn_tags::validate::kSystemPrefix);
}

std::vector<std::string> check_tag_def(const TagDef& tag, const runtime::CollectConfig& settings,
                                       quarn_plugins::host::PluginRecords& plugins) {
  // Both checks run even when the first finds something, so the caller can show all messages
  // together, those on the tag itself first. An empty list means the tag is accepted.
  std::vector<std::string> messages = quarn_tags::validate::validate_tag_def(tag);
  for (std::string& m : runtime::validate_tag_channel(tag, settings, plugins))
    messages.push_back(std::move(m));
  return messages;
}

TagDef* find_tag(std::vector<TagDef>& tags, std::string_view name) {
  // The first row of that name wins. The pointer leads into the vector, so it must not be used
  // after rows are added or removed.
  const auto it = std::ranges::find(tags, name, &TagDef::name);
  return it == tags.end() ? nullptr : &*it;
}

Result<std::shared_ptr<const ProjectView>> load_view(const AppState& state) {
  // The system tags come from the runtime and have to be handed in, since the table file does not
  // hold them.
  return project::load_project_view(state.data_dir, runtime::system_tags(*state.runtime).tags);
}

// ---- the rename's steps ----

std::vector<std::string> RenameCopies::touched_in_order() const {
  std::vector<std::string> ids;
  // Walks the screens and not the set, so the ids come out in the order of the project's screens.
  for (const auto& s : screens)
    if (touched_screens.contains(s.id)) ids.push_back(s.id);
  return ids;
}

RenameCopies copies_of(const ProjectView& view) {
  RenameCopies copies;
  copies.tags = view.tags;
  copies.screens = view.screens;
  copies.rules = view.rules;
  copies.groups = view.groups;
  copies.oee = view.oee;
  // These flags must travel with the lists: save_renamed writes the groups and the OEE equipment
  // only when theirs is set.
  copies.groups_loaded = view.groups_loaded;
  copies.oee_loaded = view.oee_loaded;
  return copies;
}

quarn_core::Error renamed_formulas_refused(RenameEntry entry, std::vector<std::string> problems) {
  // An edited tag is refused in the same form as any other bad tag; only the two other entries say
  // that a rename was the cause.
  if (entry == RenameEntry::tag_update) return refusal_of(std::move(problems));
  // Built first, because the problems are moved into the details afterwards.
  std::string message =
      entry == RenameEntry::batch_rename
          ? fmt::format("批量改名后公式校验未通过，未保存：{}", joined(problems))
          : fmt::format("改名后计算点校验失败：{}", joined(problems));
  return quarn_core::Error(ErrorKind::invalid_input, std::move(message))
      .with_details(std::move(problems));
}

quarn_core::Status rename_uses(RenameCopies& copies, std::string_view from, std::string_view to) {
  namespace refs = quarn_tags::refs;
  // The only step that can fail comes first. After an error the tags and screens may be half
  // rewritten, so the copies must not be saved; rules, groups and equipment have not been visited
  // yet.
  auto screens = refs::apply_rename_references(from, to, copies.tags, copies.screens);
  if (!screens) return std::unexpected(std::move(screens.error()));
  copies.touched_screens.insert(std::make_move_iterator(screens->begin()),
                                std::make_move_iterator(screens->end()));
  // Collects positions within one list at a time. It is cleared between the lists because position
  // 2 among the rules has nothing to do with position 2 among the groups.
  std::vector<std::size_t> at;
  refs::apply_rename_alarm_rules(from, to, copies.rules, &at);
  copies.touched_rules.insert(at.begin(), at.end());
  at.clear();
  refs::apply_rename_history_groups(from, to, copies.groups, &at);
  copies.touched_groups.insert(at.begin(), at.end());
  at.clear();
  refs::apply_rename_oee_configs(from, to, copies.oee.equipments, &at);
  copies.touched_equipments.insert(at.begin(), at.end());
  return {};
}

quarn_core::Status rename_uses(RenameCopies& copies,
                               const quarn_tags::expr::IdentRenames& renames) {
  namespace refs = quarn_tags::refs;
  // Takes all renames in one pass, which a swap needs: A → B followed by B → A, done one after the
  // other, would turn every use of either name into A.
  auto screens = refs::apply_renames_references(renames, copies.tags, copies.screens);
  if (!screens) return std::unexpected(std::move(screens.error()));
  copies.touched_screens.insert(std::make_move_iterator(screens->begin()),
                                std::make_move_iterator(screens->end()));
  std::vector<std::size_t> at;
  refs::apply_renames_alarm_rules(renames, copies.rules, &at);
  copies.touched_rules.insert(at.begin(), at.end());
  at.clear();
  refs::apply_renames_history_groups(renames, copies.groups, &at);
  copies.touched_groups.insert(at.begin(), at.end());
  at.clear();
  refs::apply_renames_oee_configs(renames, copies.oee.equipments, &at);
  copies.touched_equipments.insert(at.begin(), at.end());
  return {};
}

quarn_core::Status save_renamed(const std::filesystem::path& data_dir, const RenameCopies& copies,
                                project::ScreenSummaryCache& summaries,
                                const quarn_core::Clock& clock) {
  // Only screens with a rewritten use are handed to the saver; the others keep their files.
  std::vector<quarn_core::screen::Screen> screens;
  for (const auto& s : copies.screens)
    if (copies.touched_screens.contains(s.id)) screens.push_back(s);
  // A list goes to the saver whole or not at all: one changed rule passes all rules, no changed
  // rule passes nullopt.
  const bool rules = !copies.touched_rules.empty();
  // A touched entry is not enough here: a list that was not loaded is never passed on, so its file
  // is not replaced.
  const bool groups = copies.groups_loaded && !copies.touched_groups.empty();
  const bool oee = copies.oee_loaded && !copies.touched_equipments.empty();
  return project::save_screen_with_config(
      data_dir, screens, copies.tags, rules ? std::optional(copies.rules) : std::nullopt,
      groups ? std::optional(copies.groups) : std::nullopt,
      oee ? std::optional(copies.oee) : std::nullopt, summaries, clock);
}

// ---- the operations ----

quarn_core::Async<Result<TagDef>> create_tag(const AppState& state, TagDef tag) {
  auto guard = co_await state.project_lock->lock();
  // Trimmed before anything else, so that the prefix test, the duplicate test and the stored row
  // see the same name: " Pump1" collides with an existing "Pump1".
  tag.name = std::string(quarn_core::text::trim(tag.name));
  // Refused before the table is read.
  if (tag.kind == TagKind::system || has_reserved_prefix(tag.name))
    co_return fail(ErrorKind::invalid_input, std::string(kCreateReserved));
  // Here the tag is judged by itself; what depends on other rows, the duplicate name and the
  // formulas, waits until the table is loaded.
  if (auto problems =
          check_tag_def(tag, runtime::collect_config(*state.runtime), state.plugins->records());
      !problems.empty())
    co_return std::unexpected(refusal_of(std::move(problems)));

  auto saved = co_await quarn_core::run_blocking([&]() -> quarn_core::Status {
    auto tags = load_table(state);
    if (!tags) return std::unexpected(std::move(tags.error()));
    // The lock keeps this answer true until the save, so two creations of the same name cannot
    // both get past it.
    if (find_tag(*tags, tag.name))
      return fail(ErrorKind::conflict, fmt::format("变量「{}」已存在，不能重复创建", tag.name));
    // Last in memory; the store sorts the file by name.
    tags->push_back(tag);
    if (auto problems = check_calc_tags(*state.runtime, *tags); !problems.empty())
      return std::unexpected(refusal_of(std::move(problems)));
    return save_table(state, *tags);
  });
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // The new row is on disk, so the next change may start while the collect pass is still running.
  guard.release();

  state.refresh->notify_config_changed();
  co_await state.refresh->collect_now();
  co_return tag;
}

quarn_core::Async<Result<TagRenameOutcome>> update_tag(const AppState& state,
                                                       TagUpdateRequest request) {
  auto guard = co_await state.project_lock->lock();
  TagDef tag = std::move(request.tag);
  // Refers into the request, which stays in the coroutine's frame; only its tag has been moved
  // out.
  const std::string& old_name = request.old_name;
  tag.name = std::string(quarn_core::text::trim(tag.name));
  // The rename rule for the names first (the taken test waits for the
  // table), then the whole tag.
  if (tag.kind == TagKind::system)
    co_return fail(ErrorKind::invalid_input,
                   std::string(quarn_tags::validate::kReservedRename));
  if (auto admitted = quarn_tags::validate::admit_new_name(old_name, tag.name, false); !admitted)
    co_return std::unexpected(std::move(admitted.error()));
  if (auto problems =
          check_tag_def(tag, runtime::collect_config(*state.runtime), state.plugins->records());
      !problems.empty())
    co_return std::unexpected(refusal_of(std::move(problems)));

  auto done = co_await quarn_core::run_blocking([&]() -> Result<TagRenameOutcome> {
    auto view = load_view(state);
    if (!view) return std::unexpected(std::move(view.error()));
    // A copy for look-ups only, since find_tag wants a table it could change and the view is
    // const. The rename makes its own copies.
    std::vector<TagDef> table = (*view)->tags;
    if (!find_tag(table, old_name)) return not_found(old_name);
    // Now the taken test can be made. Keeping the name is no clash with itself: A → A passes
    // false, while A → B passes true when a row B exists.
    if (auto admitted = quarn_tags::validate::admit_new_name(
            old_name, tag.name, tag.name != old_name && find_tag(table, tag.name));
        !admitted)
      return std::unexpected(std::move(admitted.error()));
    // The look-up cannot fail: these tags are copied from the same view in which the old name was
    // just found. The whole row is replaced, its name included.
    auto copies = renamed_copies(**view, old_name, tag.name,
                                 [&](std::vector<TagDef>& tags) { *find_tag(tags, old_name) = tag; });
    if (!copies) return std::unexpected(std::move(copies.error()));
    if (auto problems = check_calc_tags(*state.runtime, copies->tags); !problems.empty())
      return std::unexpected(
          renamed_formulas_refused(RenameEntry::tag_update, std::move(problems)));
    // The saver has put the earlier files back; the answer names the file
    // and the cause.
    if (auto saved = save_renamed(state.data_dir, *copies, *state.screen_summaries, state.runtime->clock); !saved)
      return std::unexpected(saved.error().flattened());
    return outcome_of(tag, *copies);
  });
  if (!done) co_return std::unexpected(std::move(done.error()));
  guard.release();

  co_await state.refresh->collect_now();
  co_return std::move(*done);
}

quarn_core::Async<Result<TagRenameOutcome>> rename_tag(const AppState& state,
                                                       TagRenameRequest request) {
  auto guard = co_await state.project_lock->lock();
  auto done = co_await quarn_core::run_blocking([&]() -> Result<TagRenameOutcome> {
    auto view = load_view(state);
    if (!view) return std::unexpected(std::move(view.error()));
    std::vector<TagDef> table = (*view)->tags;
    TagDef* row = find_tag(table, request.from);
    if (!row) return tag_gone(request.from);
    if (auto admitted = quarn_tags::validate::admit_new_name(
            request.from, request.to, request.to != request.from && find_tag(table, request.to));
        !admitted)
      return std::unexpected(std::move(admitted.error()));
    // The answer's row: the loaded definition under its new name.
    TagDef tag = *row;
    tag.name = request.to;
    // Changes nothing but the name, where update_tag replaces the whole row; the row was found in
    // the same view above.
    auto copies = renamed_copies(
        **view, request.from, request.to,
        [&](std::vector<TagDef>& tags) { find_tag(tags, request.from)->name = request.to; });
    if (!copies) return std::unexpected(std::move(copies.error()));
    // Formulas may name the system tags, which the table file never holds.
    if (auto problems = check_calc_tags(*state.runtime, copies->tags); !problems.empty())
      return std::unexpected(
          renamed_formulas_refused(RenameEntry::plan_rename, std::move(problems)));
    // The error is passed on as it is, with its causes, where update_tag flattens them into the
    // message.
    if (auto saved = save_renamed(state.data_dir, *copies, *state.screen_summaries, state.runtime->clock); !saved)
      return std::unexpected(std::move(saved.error()));
    return outcome_of(std::move(tag), *copies);
  });
  if (!done) co_return std::unexpected(std::move(done.error()));
  guard.release();

  co_await state.refresh->collect_now();
  co_return std::move(*done);
}

quarn_core::Async<Result<TagDeleteOutcome>> delete_tag(const AppState& state, std::string name) {
  auto guard = co_await state.project_lock->lock();
  if (has_reserved_prefix(name))
    co_return fail(ErrorKind::invalid_input, std::string(kDeleteReserved));
  co_return co_await quarn_core::run_blocking([&]() -> Result<TagDeleteOutcome> {
    auto view = load_view(state);
    if (!view) return std::unexpected(std::move(view.error()));
    std::vector<TagDef> tags = (*view)->tags;
    TagDef* row = find_tag(tags, name);
    if (!row) return not_found(name);
    // A tag that may not be deleted is an answer and not an error: the caller gets the impact that
    // blocks it, and nothing is erased or saved.
    TagDeleteOutcome out{.impact = quarn_tags::refs::inspect_delete_all(name, **view)};
    if (out.impact.blocked) return out;
    // The row lies in this vector, so its distance from the start is its index: the third row
    // gives 2. The pointer is of no use after the erase.
    tags.erase(tags.begin() + (row - tags.data()));
    if (auto saved = save_table(state, tags); !saved) return std::unexpected(std::move(saved.error()));
    out.deleted = true;
    return out;
  });
}

quarn_core::Async<Result<quarn_tags::refs::ImportRowAction>> tag_impact(
    const AppState& state, std::string name, std::optional<std::string> rename_to) {
  // Without the lock the answer describes the project as it was loaded and may be outdated soon;
  // delete_tag therefore inspects again under the lock.
  co_return co_await quarn_core::run_blocking(
      [&]() -> Result<quarn_tags::refs::ImportRowAction> {
        auto view = load_view(state);
        if (!view) return std::unexpected(std::move(view.error()));
        const auto& tags = (*view)->tags;
        if (std::ranges::find(tags, name, &TagDef::name) == tags.end()) return not_found(name);
        namespace refs = quarn_tags::refs;
        // A new name asks for the effects of a rename, no name for those of a delete.
        if (rename_to) return refs::inspect_rename_all(name, *rename_to, **view);
        return refs::inspect_delete_all(name, **view);
      });
}

quarn_core::Async<Result<TagUpsertOutcome>> upsert_tags(const AppState& state,
                                                        std::vector<TagDef> given) {
  auto guard = co_await state.project_lock->lock();
  auto done = co_await quarn_core::run_blocking([&]() -> Result<TagUpsertOutcome> {
    const auto settings = runtime::collect_config(*state.runtime);
    auto tags = load_table(state);
    if (!tags) return std::unexpected(std::move(tags.error()));
    TagUpsertOutcome out;
    // The first bad tag ends the call. Earlier ones have only been merged in memory, so either the
    // whole list is saved or none of it.
    for (const TagDef& tag : given) {
      if (auto problems = check_tag_def(tag, settings, state.plugins->records()); !problems.empty())
        return fail(ErrorKind::conflict, fmt::format("二次校验失败：{}", joined(problems)));
      // A name given twice finds its own earlier row: the later definition wins, and a new tag
      // listed twice counts as one added and one updated.
      if (TagDef* same = find_tag(*tags, tag.name)) {
        *same = tag;
        ++out.updated;
      } else {
        tags->push_back(tag);
        ++out.added;
      }
    }
    // Checked once after the whole list is merged, so a formula may name a tag that comes later in
    // the list.
    if (auto problems = check_calc_tags(*state.runtime, *tags); !problems.empty())
      return fail(ErrorKind::conflict, fmt::format("二次校验计算点失败：{}", joined(problems)));
    // System rows are left out of the saved file. They go only after the formula check has seen
    // the full table, and before the total is taken.
    std::erase_if(*tags, [](const TagDef& t) { return t.kind == TagKind::system; });
    if (auto saved = save_table(state, *tags); !saved)
      return std::unexpected(std::move(saved.error()));
    out.total = tags->size();
    return out;
  });
  if (!done) co_return std::unexpected(std::move(done.error()));
  guard.release();

  // The loop picks up the new table before the pass reads it.
  state.refresh->notify_config_changed();
  co_await state.refresh->collect_now();
  co_return *done;
}

}  // namespace halvane::changes
