#include "server/tags_api/tag_batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "core/async/run_blocking.hpp"
#include "core/tag_table/batch_rename.hpp"
#include "server/api/extract/json_body.hpp"
#include "server/app_state.hpp"
#include "server/channels/validate.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/async_semaphore.hpp"
#include "server/runtime/collect_loop.hpp"
#include "server/runtime/collect_now.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "server/tags_api/check_calc_tags.hpp"
#include "server/tags_api/tag_replies.hpp"
#include "tags/batch/batch_create_request.hpp"
#include "tags/batch/batch_create_result.hpp"
#include "tags/batch/numbered_series.hpp"
#include "tags/batch/rename_plan.hpp"
#include "tags/refs/missing_tags.hpp"
#include "tags/refs/rename.hpp"

namespace halvane::tags_api {
namespace {

using quarn_core::tag_table::BatchRenameRequest;
using quarn_tags::batch::BatchRenamePreview;

constexpr std::string_view kPlanConflict = "批量改名存在冲突";
constexpr std::string_view kTempClash = "临时改名撞名，请重试";

BatchRenamePreview plan_of(const BatchRenameRequest& request, const TagProject& project) {
  return quarn_tags::batch::preview_batch_rename_all(request, project.tags, project.uses.screens,
                                                     project.uses.rules, project.uses.groups,
                                                     project.uses.oee.equipments);
}

// The plan's failing items as "old → new：why", in item order.
std::vector<std::string> plan_problems(const BatchRenamePreview& plan) {
  std::vector<std::string> lines;
  for (const auto& item : plan.items)
    if (item.error)
      lines.push_back(fmt::format("{} → {}：{}", item.old_name, item.new_name, *item.error));
  return lines;
}

std::string joined(const std::vector<std::string>& messages, std::string_view separator) {
  std::string out;
  for (const std::string& m : messages) {
    if (!out.empty()) out += separator;
    out += m;
  }
  return out;
}

// The touched screens in loaded order, the table, and each other file only
// when the batch changed it, so a file that failed to load is never written.
quarn_core::Status save_batch_rename(const AppState& state, const TagProject& project,
                                     const BatchRenameApplied& applied) {
  const auto& touched = applied.result.touched_screens;
  std::vector<Screen> screens;
  for (const Screen& s : project.uses.screens)
    if (std::ranges::binary_search(touched, s.id)) screens.push_back(s);
  const TagUses& uses = project.uses;
  return project::save_screen_with_config(
      state.data_dir, screens, project.tags,
      applied.rules_changed ? std::optional(uses.rules) : std::nullopt,
      applied.groups_changed ? std::optional(uses.groups) : std::nullopt,
      applied.oee_changed ? std::optional(uses.oee) : std::nullopt, state.runtime->clock);
}

}  // namespace

std::expected<BatchRenameApplied, BatchRenameFault> apply_batch_rename(
    const std::vector<RenamePair>& pairs, std::int64_t now_ns, std::vector<TagDef>& tags,
    TagUses& uses) {
  const std::int64_t stamp = std::max<std::int64_t>(now_ns, 0);
  std::vector<std::string> temps;
  temps.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i)
    temps.push_back(fmt::format("__rename_tmp_{}_{}", stamp, i));
  for (const std::string& temp : temps) {
    const bool clash = std::ranges::find(tags, temp, &TagDef::name) != tags.end() ||
                       std::ranges::find(pairs, temp, &RenamePair::second) != pairs.end();
    if (clash) return std::unexpected(BatchRenameFault{409, std::string(kTempClash)});
  }

  namespace refs = quarn_tags::refs;
  BatchRenameApplied applied;
  std::set<std::string> screens;
  std::set<std::size_t> rules;
  std::vector<std::size_t> changed_rules;
  const auto step = [&](std::string_view from,
                        std::string_view to) -> std::expected<void, BatchRenameFault> {
    if (TagDef* row = find_tag(tags, from)) row->name = std::string(to);
    auto touched = refs::apply_rename_references(from, to, tags, uses.screens);
    if (!touched)
      return std::unexpected(BatchRenameFault{
          400,
          fmt::format("改名 {} → {} 失败，本次批量改名未保存：{}", from, to, touched.error())});
    screens.insert(std::make_move_iterator(touched->begin()),
                   std::make_move_iterator(touched->end()));
    changed_rules.clear();
    refs::apply_rename_alarm_rules(from, to, uses.rules, &changed_rules);
    rules.insert(changed_rules.begin(), changed_rules.end());
    applied.groups_changed |= refs::apply_rename_history_groups(from, to, uses.groups) > 0;
    applied.oee_changed |= refs::apply_rename_oee_configs(from, to, uses.oee.equipments) > 0;
    return {};
  };
  // Every old name is freed before any new name is taken.
  for (std::size_t i = 0; i < pairs.size(); ++i)
    if (auto done = step(pairs[i].first, temps[i]); !done) return std::unexpected(done.error());
  for (std::size_t i = 0; i < pairs.size(); ++i)
    if (auto done = step(temps[i], pairs[i].second); !done) return std::unexpected(done.error());

  applied.result.renamed = pairs.size();
  applied.result.touched_screens.assign(screens.begin(), screens.end());
  applied.result.touched_alarms = rules.size();
  applied.rules_changed = !rules.empty();
  return applied;
}

quarn_core::Async<http::Response> batch_rename_preview(const AppState& state,
                                                       http::Request& request) {
  auto body = co_await api::extract_json<BatchRenameRequest>(request);
  if (!body) co_return std::move(body.error());
  auto planned = co_await quarn_core::run_blocking([&]() -> quarn_core::Result<BatchRenamePreview> {
    auto project = load_tag_project(state.data_dir);
    if (!project) return std::unexpected(std::move(project.error()));
    return plan_of(*body, *project);
  });
  if (!planned) co_return store_failure(planned.error());
  co_return http::typed_reply(*planned);
}

quarn_core::Async<http::Response> batch_rename(const AppState& state, http::Request& request) {
  auto body = co_await api::extract_json<BatchRenameRequest>(request);
  if (!body) co_return std::move(body.error());
  auto guard = co_await state.project_lock->lock();
  auto project =
      co_await quarn_core::run_blocking([&] { return load_tag_project(state.data_dir); });
  if (!project) co_return store_failure(project.error());

  // The plan and the rewrites walk every screen and formula once per step.
  auto applied =
      co_await quarn_core::run_blocking([&]() -> std::expected<BatchRenameApplied, http::Response> {
        const BatchRenamePreview plan = plan_of(*body, *project);
        if (!plan.ok) {
          std::vector<std::string> lines = plan_problems(plan);
          std::string first = lines.empty() ? std::string(kPlanConflict) : lines.front();
          return std::unexpected(http::typed_reply(
              400, ImportResult{.error = std::move(first), .details = std::move(lines)}));
        }
        std::vector<RenamePair> pairs;
        pairs.reserve(plan.items.size());
        for (const auto& item : plan.items) pairs.emplace_back(item.old_name, item.new_name);
        auto done =
            apply_batch_rename(pairs, state.runtime->clock.now_ns(), project->tags, project->uses);
        if (!done) return std::unexpected(tag_error(done.error().status, done.error().error));
        return std::move(*done);
      });
  if (!applied) co_return std::move(applied.error());

  if (auto problems = check_calc_tags(*state.runtime, project->tags); !problems.empty())
    co_return tag_error(
        400, fmt::format("批量改名后公式校验未通过，未保存：{}", joined(problems, "；")));
  auto saved = co_await quarn_core::run_blocking(
      [&] { return save_batch_rename(state, *project, *applied); });
  // The saver has put the earlier files back; its chain says which failed.
  if (!saved) co_return save_chain_failure(saved.error());

  co_await runtime::collect_now(*state.runtime);
  co_return http::typed_reply(applied->result);
}

quarn_core::Async<http::Response> batch_create(const AppState& state, http::Request& request) {
  auto body = co_await api::extract_json<quarn_tags::batch::BatchCreateRequest>(request);
  if (!body) co_return std::move(body.error());
  auto guard = co_await state.project_lock->lock();
  auto tags = co_await quarn_core::run_blocking([&] { return project::load_tags(state.data_dir); });
  if (!tags) co_return store_failure(tags.error());

  auto series = quarn_tags::batch::generate_incremental_tags(*body, *tags);
  if (!series) co_return tag_refusal(std::move(series.error()));
  const runtime::CollectConfig settings = runtime::collect_config(*state.runtime);
  std::vector<std::string> problems;
  for (const TagDef& tag : *series)
    for (std::string& m : channels::validate_tag_channel(tag, settings, *state.plugins))
      problems.push_back(std::move(m));
  if (!problems.empty()) co_return tag_refusal(std::move(problems));

  quarn_tags::batch::BatchCreateResult result;
  for (const TagDef& tag : *series) result.names.push_back(tag.name);
  result.added = result.names.size();
  // Last in memory; the store sorts the file by name.
  tags->insert(tags->end(), std::make_move_iterator(series->begin()),
               std::make_move_iterator(series->end()));
  if (auto calc = check_calc_tags(*state.runtime, *tags); !calc.empty())
    co_return tag_refusal(std::move(calc));
  auto saved = co_await quarn_core::run_blocking(
      [&] { return project::save_tags(state.data_dir, *tags, state.runtime->clock); });
  if (!saved) co_return store_failure(saved.error());

  runtime::notify_config_changed(*state.runtime);
  co_return http::typed_reply(201, result);
}

quarn_core::Async<http::Response> sync_screens(const AppState& state, http::Request& /*request*/) {
  auto guard = co_await state.project_lock->lock();
  auto synced = co_await quarn_core::run_blocking([&]() -> quarn_core::Result<ScreenSyncResult> {
    auto tags = project::load_tags(state.data_dir);
    if (!tags) return std::unexpected(std::move(tags.error()));
    auto screens = project::load_all_screens(state.data_dir);
    if (!screens) return std::unexpected(std::move(screens.error()));
    auto missing = quarn_tags::refs::extract_missing_tags_from_screens(*screens, *tags);
    const ScreenSyncResult result{.added = missing.size(), .total = tags->size() + missing.size()};
    // Nothing missing: the file keeps its bytes and its time.
    if (missing.empty()) return result;
    tags->insert(tags->end(), std::make_move_iterator(missing.begin()),
                 std::make_move_iterator(missing.end()));
    if (auto saved = project::save_tags(state.data_dir, *tags, state.runtime->clock); !saved)
      return std::unexpected(std::move(saved.error()));
    return result;
  });
  if (!synced) co_return store_failure(synced.error());
  co_return http::typed_reply(*synced);
}

}  // namespace halvane::tags_api
