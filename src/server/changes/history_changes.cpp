/*
 * Edits the history groups and purges expired day files. Create, replace and delete each hand a
 * small lambda to edit_groups, which takes the project lock, checks the group if one is given,
 * loads the list, lets the lambda change it and saves it. Create and replace normalise the group
 * first, before the lock, since that needs no shared state. The purge takes the same lock and then
 * the history engine's.
 */
#include "server/changes/history_changes.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "history/history_store/default_groups.hpp"
#include "history/history_store/recording_rules.hpp"
#include "server/app_state.hpp"
#include "server/changes/keyed_list.hpp"
#include "server/project/project_files.hpp"
#include "core/async/async_semaphore.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/config_reloads.hpp"

namespace halvane::changes {
namespace {

namespace hs = quarn_history::history_store;
using quarn_core::Result;
using Groups = std::vector<HistoryGroup>;

// The messages for an id already in use and for one not found; the braces take the id.
constexpr KeyedWording kGroupWording{.taken = "归档组 ID「{}」已存在", .missing = "找不到归档组：{}"};

using quarn_core::text::trimmed;

// The checks against the tag table's names; a table that does not read
// leaves the names unchecked.
quarn_core::Status check_group(const AppState& state, const HistoryGroup& group) {
  hs::TextSet known;
  if (auto tags = project::load_tags(state.data_dir)) {
    for (auto& t : *tags) known.insert(std::move(t.name));
  }
  // An unreadable table and one without tags both arrive here as an empty set, so the validator
  // cannot tell them apart.
  std::vector<std::string> problems = hs::validate_history_group(group, known);
  if (problems.empty()) return {};
  return std::unexpected(quarn_core::refusal(std::move(problems)));
}

// Check (when a group is given), load, edit, save under the project lock;
// the edit's value is returned. The check comes first, so a refused group is
// refused whatever the file holds.
template <class Edit>
quarn_core::Async<Result<HistoryGroup>> edit_groups(const AppState& state,
                                                    const HistoryGroup* checked, Edit edit) {
  // Held until the blocking task below has returned, so the list cannot change between its load
  // and its save.
  auto guard = co_await state.project_lock->lock();
  co_return co_await quarn_core::run_blocking([&]() -> Result<HistoryGroup> {
    // This runs before the edit, so a group created with a blank id is checked while its id is
    // still blank.
    if (checked) {
      if (auto passed = check_group(state, *checked); !passed)
        return std::unexpected(std::move(passed.error()));
    }
    auto groups = project::load_history_config(state.data_dir);
    if (!groups) return std::unexpected(std::move(groups.error()));
    // The edit changes only the list in memory. When it fails, the return below skips the save and
    // the file stays as it was.
    auto edited = edit(*groups);
    if (!edited) return edited;
    if (auto saved = project::save_history_config(state.data_dir, *groups, *state.runtime->files,
                                                  state.runtime->clock);
        !saved)
      return std::unexpected(std::move(saved.error()));
    return edited;
  });
}

}  // namespace

HistoryGroup normalize_group(HistoryGroup group) {
  group.id = trimmed(group.id);
  // Trimmed before the cut, so leading blanks do not use up the 80 characters. The cut itself can
  // leave a blank at the end.
  group.name =
      std::string(quarn_core::text::cut_chars(quarn_core::text::trim(group.name), kGroupNameChars));
  std::vector<std::string> tags;
  tags.reserve(group.tags.size());
  for (const std::string& t : group.tags) {
    std::string name = trimmed(t);
    if (!name.empty()) tags.push_back(std::move(name));
  }
  // std::unique drops only neighbouring equals, so the sort has to come first: " b", "a", "b" and
  // "" become "a", "b".
  std::ranges::sort(tags);
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  group.tags = std::move(tags);
  return group;
}

std::uint32_t retention_in_force(runtime::CollectRuntime& runtime) {
  // Kept in a local because the span passed below only views the groups and does not own them.
  const auto groups = runtime::reload_history_config(runtime);
  return hs::retention_in_force(groups ? std::span<const HistoryGroup>(*groups)
                                       : std::span<const HistoryGroup>());
}

quarn_core::Async<Result<HistoryGroup>> create_history_group(const AppState& state,
                                                             HistoryGroup group) {
  group = normalize_group(std::move(group));
  co_return co_await edit_groups(state, &group, [&](Groups& groups) -> Result<HistoryGroup> {
    // Generated from the list just loaded, with the project lock held, so no other edit can take
    // the id before the save.
    if (group.id.empty()) {
      hs::TextSet ids;
      for (const HistoryGroup& g : groups) ids.insert(g.id);
      group.id = hs::generate_history_group_id(group.name, ids, state.runtime->clock);
    }
    if (auto put = put_keyed(groups, group, KeyedWrite::create, &HistoryGroup::id, kGroupWording);
        !put)
      return std::unexpected(std::move(put.error()));
    return group;
  });
}

quarn_core::Async<Result<HistoryGroup>> update_history_group(const AppState& state, std::string id,
                                                             HistoryGroup group) {
  group = normalize_group(std::move(group));
  // Set after normalising, so the caller's id replaces the group's own and is used untrimmed.
  group.id = std::move(id);
  co_return co_await edit_groups(state, &group, [&](Groups& groups) -> Result<HistoryGroup> {
    if (auto put = put_keyed(groups, group, KeyedWrite::replace, &HistoryGroup::id, kGroupWording);
        !put)
      return std::unexpected(std::move(put.error()));
    return group;
  });
}

quarn_core::Async<Result<HistoryGroup>> delete_history_group(const AppState& state,
                                                             std::string id) {
  // No group is passed for checking, so one whose tags have since left the tag table can still be
  // deleted.
  co_return co_await edit_groups(state, nullptr, [&](Groups& groups) {
    return remove_keyed(groups, id, &HistoryGroup::id, kGroupWording);
  });
}

quarn_core::Async<Result<PurgedHistory>> purge_history(const AppState& state) {
  auto guard = co_await state.project_lock->lock();
  co_return co_await quarn_core::run_blocking([&]() -> Result<PurgedHistory> {
    runtime::CollectRuntime& rt = *state.runtime;
    // Read before the engine is locked, so reloading the groups does not hold up its other users.
    // The same figure then serves the removal and the statistics.
    const std::uint32_t days = retention_in_force(rt);
    const std::int64_t now_ms = rt.clock.now_ms();
    // One hold, so the figures are those right after this removal.
    const auto engine = rt.history.lock();
    hs::HistoryEngine& e = *engine;
    auto removed = e.purge_expired(days, now_ms);
    if (!removed) return std::unexpected(std::move(removed.error()));
    // If this fails the caller gets an error although the expired days are already gone.
    auto storage = e.storage_stats(days);
    if (!storage) return std::unexpected(std::move(storage.error()));
    return PurgedHistory{.removed_days = *removed, .storage = std::move(*storage)};
  });
}

}  // namespace halvane::changes
