#include "server/tags_api/tag_edit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/text/white_space.hpp"
#include "server/api/extract/json_body.hpp"
#include "server/api/extract/query.hpp"
#include "server/app_state.hpp"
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
#include "server/tags_api/tag_common.hpp"
#include "server/tags_api/tag_replies.hpp"
#include "tags/refs/references.hpp"
#include "tags/refs/rename.hpp"

namespace halvane::tags_api {
namespace {

using quarn_core::tag_table::TagKind;

constexpr std::string_view kCreateReserved = "系统内置变量（System_*）由引擎自动维护，不能手动新建";
constexpr std::string_view kUpdateReserved = "系统内置变量（System_*）为只读运行态变量，不允许修改";
constexpr std::string_view kDeleteReserved = "系统内置变量（System_*）不允许删除";

std::string path_name(const http::Request& request) {
  return std::string(request.param("name").value_or(""));
}

std::vector<std::string> check_against_settings(const AppState& state, const TagDef& tag) {
  return check_tag_def(tag, runtime::collect_config(*state.runtime), *state.plugins);
}

quarn_core::Async<quarn_core::Result<std::vector<TagDef>>> load_table(const AppState& state) {
  co_return co_await quarn_core::run_blocking([&] { return project::load_tags(state.data_dir); });
}

quarn_core::Async<quarn_core::Result<TagUses>> load_uses(const AppState& state) {
  co_return co_await quarn_core::run_blocking([&] { return load_tag_uses(state.data_dir); });
}

quarn_core::Async<quarn_core::Status> save_table(const AppState& state,
                                                 const std::vector<TagDef>& tags) {
  co_return co_await quarn_core::run_blocking(
      [&] { return project::save_tags(state.data_dir, tags, state.runtime->clock); });
}

// What a rename changed beyond the table.
struct RenameOutcome {
  std::vector<std::string> screens;  // ids in screen order
  std::size_t rules = 0;
  std::size_t groups = 0;
  std::size_t equipments = 0;
};

// Every saved file at once: the changed screens in loaded order, the table,
// and each other file only when the rename changed it.
quarn_core::Status save_update(const AppState& state, const std::vector<TagDef>& tags,
                               const TagUses& uses, const RenameOutcome& renamed) {
  const std::set<std::string_view> touched(renamed.screens.begin(), renamed.screens.end());
  std::vector<Screen> screens;
  for (const Screen& s : uses.screens)
    if (touched.contains(s.id)) screens.push_back(s);
  return project::save_screen_with_config(
      state.data_dir, screens, tags, renamed.rules > 0 ? std::optional(uses.rules) : std::nullopt,
      renamed.groups > 0 ? std::optional(uses.groups) : std::nullopt,
      renamed.equipments > 0 ? std::optional(uses.oee) : std::nullopt, state.runtime->clock);
}

}  // namespace

quarn_core::Async<http::Response> create_tag(const AppState& state, http::Request& request) {
  auto body = co_await api::extract_json<TagDef>(request);
  if (!body) co_return std::move(body.error());
  auto guard = co_await state.project_lock->lock();
  TagDef tag = std::move(*body);
  tag.name = std::string(quarn_core::text::trim(tag.name));
  // Refused before the table is read.
  if (tag.kind == TagKind::system || has_reserved_prefix(tag.name))
    co_return tag_error(400, std::string(kCreateReserved));
  if (auto problems = check_against_settings(state, tag); !problems.empty())
    co_return tag_refusal(std::move(problems));

  auto tags = co_await load_table(state);
  if (!tags) co_return store_failure(tags.error());
  if (find_tag(*tags, tag.name))
    co_return tag_error(409, fmt::format("变量「{}」已存在，不能重复创建", tag.name));
  // Last in memory; the store sorts the file by name.
  tags->push_back(tag);
  if (auto problems = check_calc_tags(*state.runtime, *tags); !problems.empty())
    co_return tag_refusal(std::move(problems));
  if (auto saved = co_await save_table(state, *tags); !saved)
    co_return store_failure(saved.error());

  runtime::notify_config_changed(*state.runtime);
  co_await runtime::collect_now(*state.runtime);
  co_return http::typed_reply(201, TagSaveResult{.tag = std::move(tag)});
}

quarn_core::Async<http::Response> update_tag(const AppState& state, http::Request& request) {
  const std::string old_name = path_name(request);
  auto body = co_await api::extract_json<TagDef>(request);
  if (!body) co_return std::move(body.error());
  auto guard = co_await state.project_lock->lock();
  TagDef tag = std::move(*body);
  tag.name = std::string(quarn_core::text::trim(tag.name));
  if (has_reserved_prefix(old_name) || tag.kind == TagKind::system || has_reserved_prefix(tag.name))
    co_return tag_error(400, std::string(kUpdateReserved));
  if (auto problems = check_against_settings(state, tag); !problems.empty())
    co_return tag_refusal(std::move(problems));

  auto tags = co_await load_table(state);
  if (!tags) co_return store_failure(tags.error());
  TagDef* row = find_tag(*tags, old_name);
  if (!row) co_return tag_not_found(old_name);
  const bool rename = tag.name != old_name;
  if (rename && find_tag(*tags, tag.name))
    co_return tag_error(409, fmt::format("目标变量名「{}」已存在", tag.name));
  auto uses = co_await load_uses(state);
  if (!uses) co_return store_failure(uses.error());

  *row = tag;
  RenameOutcome renamed;
  if (rename) {
    namespace refs = quarn_tags::refs;
    auto screens = refs::apply_rename_references(old_name, tag.name, *tags, uses->screens);
    if (!screens) co_return tag_error(400, std::move(screens.error()));
    renamed.screens = std::move(*screens);
    renamed.rules = refs::apply_rename_alarm_rules(old_name, tag.name, uses->rules);
    renamed.groups = refs::apply_rename_history_groups(old_name, tag.name, uses->groups);
    renamed.equipments = refs::apply_rename_oee_configs(old_name, tag.name, uses->oee.equipments);
  }
  if (auto problems = check_calc_tags(*state.runtime, *tags); !problems.empty())
    co_return tag_refusal(std::move(problems));
  auto saved =
      co_await quarn_core::run_blocking([&] { return save_update(state, *tags, *uses, renamed); });
  // The saver has put the earlier files back; its chain says which failed.
  if (!saved) co_return save_chain_failure(saved.error());

  co_await runtime::collect_now(*state.runtime);
  co_return http::typed_reply(TagSaveResult{.tag = std::move(tag),
                                            .touched_screens = std::move(renamed.screens),
                                            .touched_alarms = renamed.rules});
}

quarn_core::Async<http::Response> delete_tag(const AppState& state, http::Request& request) {
  const std::string name = path_name(request);
  auto guard = co_await state.project_lock->lock();
  if (has_reserved_prefix(name)) co_return tag_error(400, std::string(kDeleteReserved));
  auto tags = co_await load_table(state);
  if (!tags) co_return store_failure(tags.error());
  TagDef* row = find_tag(*tags, name);
  if (!row) co_return tag_not_found(name);
  auto uses = co_await load_uses(state);
  if (!uses) co_return store_failure(uses.error());

  ImportRowAction impact = quarn_tags::refs::inspect_delete_all(
      name, *tags, uses->screens, uses->rules, uses->groups, uses->oee.equipments);
  if (impact.blocked) {
    std::string reason = impact.reason;
    co_return http::typed_reply(
        409, ImportResult{.error = std::move(reason), .impact = std::move(impact)});
  }
  tags->erase(tags->begin() + (row - tags->data()));
  if (auto saved = co_await save_table(state, *tags); !saved)
    co_return store_failure(saved.error());
  // The next tick reads the table without the tag.
  co_return http::typed_reply(impact);
}

quarn_core::Async<http::Response> tag_impact(const AppState& state, http::Request& request) {
  auto query = api::extract_query<TagImpactQuery>(request);
  if (!query) co_return std::move(query.error());
  const std::string name = path_name(request);
  auto tags = co_await load_table(state);
  if (!tags) co_return store_failure(tags.error());
  if (!find_tag(*tags, name)) co_return tag_not_found(name);
  auto uses = co_await load_uses(state);
  if (!uses) co_return store_failure(uses.error());

  namespace refs = quarn_tags::refs;
  if (query->action == "rename")
    co_return http::typed_reply(refs::inspect_rename_all(name, query->to.value_or(""), *tags,
                                                         uses->screens, uses->rules, uses->groups,
                                                         uses->oee.equipments));
  co_return http::typed_reply(refs::inspect_delete_all(name, *tags, uses->screens, uses->rules,
                                                       uses->groups, uses->oee.equipments));
}

}  // namespace halvane::tags_api
