/*
 * Changes many rows of the tag table in one go, each change as one blocking job that loads the
 * project, works in memory and saves only after its checks have passed. A batch rename turns the
 * plan into name pairs, runs them over copies of the project, checks the formulas and saves the
 * changed parts together. The changes hold the project lock from before the load until after the
 * save, while the preview runs the same planner without it. What follows a save differs: a collect
 * pass after the rename, a notice after the numbered series, nothing after the screen sync.
 */
#include "server/changes/tag_batch_changes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <set>
#include <string_view>

#include "core/async/async_semaphore.hpp"
#include "core/async/run_blocking.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/app_state.hpp"
#include "server/changes/check_calc_tags.hpp"
#include "server/changes/refresh.hpp"
#include "server/changes/refusals.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/channel_checks.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "tags/batch/numbered_series.hpp"
#include "tags/refs/missing_tags.hpp"
#include "tags/validate/tag_rules.hpp"

namespace halvane::changes {
namespace {

using quarn_core::ErrorKind;
using quarn_core::Result;
using quarn_core::fail;
using quarn_core::tag_table::BatchRenameRequest;
using quarn_tags::batch::BatchRenamePreview;

constexpr std::string_view kPlanConflict = "批量改名存在冲突";
constexpr std::string_view kTempClash = "临时改名撞名，请重试";

// The plan's failing items as "old → new：why", in item order.
std::vector<std::string> plan_problems(const BatchRenamePreview& plan) {
  std::vector<std::string> lines;
  for (const auto& item : plan.items)
    if (item.error)
      lines.push_back(fmt::format("{} → {}：{}", item.old_name, item.new_name, *item.error));
  return lines;
}

// The kind of a refused plan: that of its first item's name admission, as a
// single rename of that item would be refused; else the plan's own.
ErrorKind refusal_kind(const BatchRenamePreview& plan, const BatchRenameRequest& request,
                       const ProjectView& view) {
  // The first failing item decides and later ones are not looked at. A refused plan without a
  // failing item falls through to the last return.
  for (const auto& item : plan.items) {
    if (!item.error) continue;
    const bool exists = std::ranges::any_of(
        view.tags, [&](const TagDef& t) { return t.name == item.new_name; });
    // A name held by another row is not taken when the batch renames that row away: with A → B and
    // B → C, B exists but is freed.
    const bool freed = std::ranges::find(request.names, item.new_name) != request.names.end();
    auto admitted = quarn_tags::validate::admit_new_name(item.old_name, item.new_name,
                                                         exists && !freed);
    // When the name alone would be admitted, the item failed for another reason, which counts as
    // invalid input.
    return admitted ? ErrorKind::invalid_input : admitted.error().kind();
  }
  return ErrorKind::invalid_input;
}

}  // namespace

Result<BatchRenameResult> apply_batch_rename(const std::vector<RenamePair>& pairs,
                                             std::int64_t now_ns, RenameCopies& copies) {
  // A clock before 1970 counts as 0, which keeps a minus sign out of the temporary names.
  const std::int64_t stamp = std::max<std::int64_t>(now_ns, 0);
  std::vector<std::string> temps;
  temps.reserve(pairs.size());
  // The index keeps the names apart within one batch: stamp 5 and two pairs give __rename_tmp_5_0
  // and __rename_tmp_5_1.
  for (std::size_t i = 0; i < pairs.size(); ++i)
    temps.push_back(fmt::format("__rename_tmp_{}_{}", stamp, i));
  {
    const std::set<std::string_view, std::less<>> temp_set(temps.begin(), temps.end());
    // Both sides matter: a temporary name must be neither a tag of the table nor a name the batch
    // is about to give.
    const bool clash =
        std::ranges::any_of(copies.tags,
                            [&](const TagDef& t) { return temp_set.contains(t.name); }) ||
        std::ranges::any_of(pairs, [&](const RenamePair& p) { return temp_set.contains(p.second); });
    // A retry helps because the stamp comes from the clock, so the next attempt builds other
    // names.
    if (clash) return fail(ErrorKind::conflict, std::string(kTempClash));
  }

  // Going through the temporary names amounts to renaming every pair at
  // once: each row, screen and formula is visited a single time. A pair's
  // row is the first row of its old name that no earlier pair took.
  std::map<std::string_view, std::deque<std::size_t>, std::less<>> waiting;  // old name -> pairs
  quarn_tags::expr::IdentRenames renames;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Pairs with the same old name queue up in pair order: if pairs 0 and 3 both rename A, the
    // first row named A goes to pair 0 and the second to pair 3.
    waiting[pairs[i].first].push_back(i);
    renames.emplace(pairs[i].first, pairs[i].second);
  }
  // Pointers into the table of the copies, valid because no row is added or removed before they
  // are used. An entry stays null when its pair finds no row.
  std::vector<TagDef*> rows(pairs.size(), nullptr);
  for (TagDef& row : copies.tags) {
    const auto it = waiting.find(row.name);
    if (it == waiting.end() || it->second.empty()) continue;
    rows[it->second.front()] = &row;
    it->second.pop_front();
  }
  // Each row was matched by its old name before any was renamed, so A → B together with B → C ends
  // as B and C, not as C twice.
  for (std::size_t i = 0; i < pairs.size(); ++i)
    if (rows[i] != nullptr) rows[i]->name = pairs[i].second;
  // The message names the first pair of the batch, whichever formula failed; the cause is appended
  // to it.
  if (auto done = rename_uses(copies, renames); !done)
    return fail(ErrorKind::invalid_input,
                fmt::format("改名 {} → {} 失败，本次批量改名未保存：{}", pairs.front().first,
                            temps.front(), done.error().message()));

  BatchRenameResult result;
  result.renamed = pairs.size();
  result.touched_screens.assign(copies.touched_screens.begin(), copies.touched_screens.end());
  result.touched_alarms = copies.touched_rules.size();
  return result;
}

quarn_core::Async<Result<BatchRenamePreview>> preview_batch_rename(const AppState& state,
                                                                   BatchRenameRequest request) {
  // The job borrows its captures. The request lives in the coroutine's frame while the job runs,
  // but the state is the caller's and must outlive the call.
  co_return co_await quarn_core::run_blocking([&]() -> Result<BatchRenamePreview> {
    auto view = load_view(state);
    if (!view) return std::unexpected(std::move(view.error()));
    return quarn_tags::batch::preview_batch_rename_all(request, **view);
  });
}

quarn_core::Async<Result<BatchRenameResult>> batch_rename_tags(const AppState& state,
                                                               BatchRenameRequest request) {
  // The plan, the copies and the save must rest on the same project: without the lock, a change
  // made between load and save would be overwritten.
  auto guard = co_await state.project_lock->lock();
  // The plan and the rewrites walk every screen and formula once per step.
  auto done = co_await quarn_core::run_blocking([&]() -> Result<BatchRenameResult> {
    auto view = load_view(state);
    if (!view) return std::unexpected(std::move(view.error()));
    // Planned afresh under the lock, because the project may have changed since a preview was
    // shown.
    const BatchRenamePreview plan = quarn_tags::batch::preview_batch_rename_all(request, **view);
    if (!plan.ok) {
      std::vector<std::string> lines = plan_problems(plan);
      // The first problem heads the message and stays in the details too; it is copied here
      // because the lines are moved next.
      std::string first = lines.empty() ? std::string(kPlanConflict) : lines.front();
      return std::unexpected(quarn_core::Error(refusal_kind(plan, request, **view), std::move(first))
                                 .with_details(std::move(lines)));
    }
    std::vector<RenamePair> pairs;
    pairs.reserve(plan.items.size());
    for (const auto& item : plan.items) pairs.emplace_back(item.old_name, item.new_name);
    // The view is shared and const, so the rewrite gets copies; after a failure they are simply
    // dropped.
    RenameCopies copies = copies_of(**view);
    auto result = apply_batch_rename(pairs, state.runtime->clock.now_ns(), copies);
    if (!result) return result;
    // Rows and formulas must both carry their final names for this check, so it comes after the
    // whole rename and before the save.
    if (auto problems = check_calc_tags(*state.runtime, copies.tags); !problems.empty())
      return std::unexpected(
          renamed_formulas_refused(RenameEntry::batch_rename, std::move(problems)));
    // The saver has put the earlier files back; the answer names the file
    // and the cause.
    if (auto saved = save_renamed(state.data_dir, copies, *state.screen_summaries,
                                    state.runtime->clock); !saved)
      return std::unexpected(saved.error().flattened());
    return result;
  });
  if (!done) co_return std::unexpected(std::move(done.error()));
  // The files are written by now, so other changes need not wait for the collect pass.
  guard.release();

  co_await state.refresh->collect_now();
  co_return std::move(*done);
}

quarn_core::Async<Result<quarn_tags::batch::BatchCreateResult>> batch_create_tags(
    const AppState& state, quarn_tags::batch::BatchCreateRequest request) {
  auto guard = co_await state.project_lock->lock();
  auto done =
      co_await quarn_core::run_blocking([&]() -> Result<quarn_tags::batch::BatchCreateResult> {
        auto tags = project::load_tags(state.data_dir);
        if (!tags) return std::unexpected(std::move(tags.error()));
        auto series = quarn_tags::batch::generate_incremental_tags(request, *tags);
        if (!series) return std::unexpected(std::move(series.error()));
        // Read once, so that the whole series is judged by the same settings.
        const runtime::CollectConfig settings = runtime::collect_config(*state.runtime);
        // Gathered over all rows before refusing, so the answer shows the problems of the whole
        // series at once.
        std::vector<std::string> problems;
        for (const TagDef& tag : *series)
          for (std::string& m :
               runtime::validate_tag_channel(tag, settings, state.plugins->records()))
            problems.push_back(std::move(m));
        if (!problems.empty()) return std::unexpected(refusal_of(std::move(problems)));

        quarn_tags::batch::BatchCreateResult result;
        // The names are copied out before the insert below moves the rows away.
        for (const TagDef& tag : *series) result.names.push_back(tag.name);
        result.added = result.names.size();
        // Last in memory; the store sorts the file by name.
        tags->insert(tags->end(), std::make_move_iterator(series->begin()),
                     std::make_move_iterator(series->end()));
        if (auto calc = check_calc_tags(*state.runtime, *tags); !calc.empty())
          return std::unexpected(refusal_of(std::move(calc)));
        if (auto saved = project::save_tags(state.data_dir, *tags, *state.runtime->files,
                                            state.runtime->clock);
            !saved)
          return std::unexpected(std::move(saved.error()));
        return result;
      });
  if (!done) co_return std::unexpected(std::move(done.error()));
  guard.release();

  // Only a notice: the answer does not wait for a collect pass, as that of the batch rename does.
  state.refresh->notify_config_changed();
  co_return std::move(*done);
}

quarn_core::Async<Result<ScreenSyncResult>> sync_tags_from_screens(const AppState& state) {
  auto guard = co_await state.project_lock->lock();
  co_return co_await quarn_core::run_blocking([&]() -> Result<ScreenSyncResult> {
    auto tags = project::load_tags(state.data_dir);
    if (!tags) return std::unexpected(std::move(tags.error()));
    auto screens = project::load_all_screens(state.data_dir);
    if (!screens) return std::unexpected(std::move(screens.error()));
    auto missing = quarn_tags::refs::extract_missing_tags_from_screens(*screens, *tags);
    // Taken before the move and valid for both returns: 3 missing tags and a table of 10 give 3
    // and 13, none missing gives 0 and 10.
    const ScreenSyncResult result{.added = missing.size(), .total = tags->size() + missing.size()};
    // Nothing missing: the file keeps its bytes and its time.
    if (missing.empty()) return result;
    tags->insert(tags->end(), std::make_move_iterator(missing.begin()),
                 std::make_move_iterator(missing.end()));
    if (auto saved =
            project::save_tags(state.data_dir, *tags, *state.runtime->files, state.runtime->clock);
        !saved)
      return std::unexpected(std::move(saved.error()));
    return result;
  });
}

}  // namespace halvane::changes
