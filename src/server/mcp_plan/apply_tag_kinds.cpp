// Plan kinds that change the tag table: a rename with every reference, a
// delete of an unused tag, and a merge of new or changed tags.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "server/channels/validate.hpp"
#include "server/changes/refresh.hpp"
#include "server/mcp_plan/apply_kinds.hpp"
#include "server/runtime/async_semaphore.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "server/tags_api/check_calc_tags.hpp"
#include "tags/refs/references.hpp"
#include "tags/refs/rename.hpp"
#include "tags/validate/tag_rules.hpp"

namespace halvane::mcp_plan::apply {
namespace {

namespace json = quarn_core::json;
using project::AlarmRule;
using project::HistoryGroup;
using project::OeeProjectConfig;
using project::Screen;
using project::TagDef;
using quarn_core::Result;

// Matches the name exactly and answers a pointer into `tags`, or null when there is none. The
// pointer is good only until the vector grows, shrinks or is destroyed, so no caller keeps one
// across such a change.
TagDef* find_tag(std::vector<TagDef>& tags, std::string_view name) {
  const auto it = std::ranges::find(tags, name, &TagDef::name);
  return it == tags.end() ? nullptr : &*it;
}

std::unexpected<quarn_core::Error> tag_gone(std::string_view name) {
  return quarn_core::fail(quarn_core::ErrorKind::not_found,
                          fmt::format("变量「{}」已不存在", name));
}

// Everything that may name a tag. The table, the screens and the rules must
// load; history groups and the OEE configuration that do not are none, so
// they are neither renamed nor ever written back.
struct TagUses {
  std::vector<TagDef> tags;
  std::vector<Screen> screens;
  std::vector<AlarmRule> rules;
  std::optional<std::vector<HistoryGroup>> groups;
  std::optional<OeeProjectConfig> oee;
};

// Takes the table by value so that a caller can hand over one it has already edited: rename_tag
// passes it with the new name set, delete_tag as loaded. Screens or rules that fail to load end
// the step, since references in them could not be checked.
Result<TagUses> load_uses(const std::filesystem::path& data_dir, std::vector<TagDef> tags) {
  auto screens = project::load_all_screens(data_dir);
  if (!screens) return std::unexpected(std::move(screens.error()));
  auto rules = project::load_alarm_rules(data_dir);
  if (!rules) return std::unexpected(std::move(rules.error()));
  TagUses uses{std::move(tags), std::move(*screens), std::move(*rules), std::nullopt,
               std::nullopt};
  if (auto groups = project::load_history_config(data_dir)) uses.groups = std::move(*groups);
  if (auto oee = project::load_oee_config(data_dir)) uses.oee = std::move(*oee);
  return uses;
}

struct Renamed {
  std::vector<std::string> screens;  // ids of the changed screens, in screen order
  std::size_t rules = 0;
  std::size_t groups = 0;
  std::size_t equipments = 0;
};

// Works on copies in memory and saves with a single call at the end, so a refusal or failed load
// on the way writes none of the renamed data. Blocking: apply_kind runs it through run_blocking
// under the project lock.
Result<Renamed> rename_tag(const Context& ctx, const RenameTag& action) {
  const auto& data_dir = ctx.state.data_dir;
  auto tags = project::load_tags(data_dir);
  if (!tags) return std::unexpected(std::move(tags.error()));
  TagDef* tag = find_tag(*tags, action.from);
  if (!tag) return tag_gone(action.from);
  // The first test lets a rename to the same name through; without it the tag would find itself
  // and be refused as already existing.
  if (action.to != action.from && find_tag(*tags, action.to))
    return refused(fmt::format("目标变量名「{}」已存在", action.to));
  // Must come before the table is moved into `uses`: the reference rewrite and the formula check
  // below then see the tag under its new name. `tag` is not used after the move.
  tag->name = action.to;

  auto uses = load_uses(data_dir, std::move(*tags));
  if (!uses) return std::unexpected(std::move(uses.error()));
  namespace refs = quarn_tags::refs;
  auto screens = refs::apply_rename_references(action.from, action.to, uses->tags, uses->screens);
  if (!screens) return quarn_core::fail(quarn_core::ErrorKind::invalid_input, screens.error());
  Renamed done{.screens = std::move(*screens)};
  done.rules = refs::apply_rename_alarm_rules(action.from, action.to, uses->rules);
  if (uses->groups)
    done.groups = refs::apply_rename_history_groups(action.from, action.to, *uses->groups);
  if (uses->oee)
    done.equipments = refs::apply_rename_oee_configs(action.from, action.to, uses->oee->equipments);

  // Formulas may name the system tags, which the table file never holds.
  if (auto problems = tags_api::check_calc_tags(*ctx.state.runtime, uses->tags); !problems.empty())
    return refused(fmt::format("改名后计算点校验失败：{}", join_messages(problems)));

  const std::set<std::string_view> touched(done.screens.begin(), done.screens.end());
  std::vector<Screen> changed;
  // Only touched screens go to the save: with screens a, b, c and touched ids a and c, `changed`
  // holds a and c. They are moved out, so `uses->screens` must not be read after this.
  for (Screen& s : uses->screens)
    if (touched.contains(s.id)) changed.push_back(std::move(s));
  auto saved = project::save_screen_with_config(data_dir, changed, uses->tags, uses->rules,
                                                uses->groups, uses->oee, ctx.state.runtime->clock);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return done;
}

// Looks for references again in the files as they are now, since the project may have changed
// after the plan was made.
Result<std::monostate> delete_tag(const Context& ctx, const DeleteTag& action) {
  const auto& data_dir = ctx.state.data_dir;
  auto tags = project::load_tags(data_dir);
  if (!tags) return std::unexpected(std::move(tags.error()));
  auto uses = load_uses(data_dir, std::move(*tags));
  if (!uses) return std::unexpected(std::move(uses.error()));
  // A part that did not load is checked as an empty one, so it adds no references.
  const std::vector<HistoryGroup> no_groups;
  const OeeProjectConfig no_oee;
  const auto impact = quarn_tags::refs::inspect_delete_all(
      action.name, uses->tags, uses->screens, uses->rules, uses->groups.value_or(no_groups),
      uses->oee.value_or(no_oee).equipments);
  if (impact.blocked)
    return refused(fmt::format("二次检查发现变量「{}」现已被 {} 处引用，已阻断删除", action.name,
                               impact.references.size()));
  // Removes each entry with the name; a count of 0 means the table holds no such tag, and nothing
  // is saved.
  if (std::erase_if(uses->tags, [&](const TagDef& t) { return t.name == action.name; }) == 0)
    return tag_gone(action.name);
  if (auto saved = project::save_tags(data_dir, uses->tags, ctx.state.runtime->clock); !saved)
    return std::unexpected(std::move(saved.error()));
  return std::monostate{};
}

struct Merged {
  std::size_t added = 0;
  std::size_t updated = 0;
  std::size_t total = 0;
};

// Merges the tags into the loaded table in order and saves only once all checks have passed, so
// one bad tag keeps the whole batch from being written.
Result<Merged> upsert_tags(const Context& ctx, const UpsertTags& action) {
  const auto settings = runtime::collect_config(*ctx.state.runtime);
  auto tags = project::load_tags(ctx.state.data_dir);
  if (!tags) return std::unexpected(std::move(tags.error()));
  Merged done;
  for (const TagDef& tag : action.tags) {
    auto problems = quarn_tags::validate::validate_tag_def(tag);
    auto channel = channels::validate_tag_channel(tag, settings, *ctx.state.plugins);
    // Both lists are joined so that a refusal names all that was found for this tag; later tags
    // are not looked at.
    problems.insert(problems.end(), channel.begin(), channel.end());
    if (!problems.empty())
      return refused(fmt::format("二次校验失败：{}", join_messages(problems)));
    // An existing tag is replaced whole and keeps its place. The lookup also sees tags added
    // earlier in the loop: two entries for a new name T1 count as one added and one updated, and
    // the second definition wins.
    if (TagDef* same = find_tag(*tags, tag.name)) {
      *same = tag;
      ++done.updated;
    } else {
      tags->push_back(tag);
      ++done.added;
    }
  }
  // Runs after the whole merge, so a formula may name a tag that comes later in the same batch,
  // and before the system tags are dropped below.
  if (auto problems = tags_api::check_calc_tags(*ctx.state.runtime, *tags); !problems.empty())
    return refused(fmt::format("二次校验计算点失败：{}", join_messages(problems)));
  std::erase_if(*tags, [](const TagDef& t) {
    return t.kind == quarn_core::tag_table::TagKind::system;
  });
  if (auto saved = project::save_tags(ctx.state.data_dir, *tags, ctx.state.runtime->clock); !saved)
    return std::unexpected(std::move(saved.error()));
  done.total = tags->size();
  return done;
}

}  // namespace

// Holds the project lock from the first read to the save, so no other holder can change the files
// between check and write. References are kept across suspensions: the caller must keep `ctx` and
// `action` alive until the task ends.
quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const RenameTag& action) {
  auto guard = co_await ctx.state.project_lock->lock();
  auto done = co_await quarn_core::run_blocking([&] { return rename_tag(ctx, action); });
  if (!done) co_return std::unexpected(std::move(done.error()));
  // Let go before the collect pass, so that other edits need not wait for it; the files are
  // already saved.
  guard.release();
  co_await ctx.state.refresh->collect_now();
  std::string summary = fmt::format(
      "已将变量「{}」改名为「{}」，联动更新 {} 张画面、{} 条报警、{} 个历史组、{} 台 OEE 设备",
      action.from, action.to, done->screens.size(), done->rules, done->groups, done->equipments);
  json::Array screens(done->screens.begin(), done->screens.end());
  json::Object details{{"from", action.from},
                       {"to", action.to},
                       {"touched_alarms", done->rules},
                       {"touched_history_groups", done->groups},
                       {"touched_oee_equipments", done->equipments},
                       {"touched_screens", std::move(screens)}};
  co_return Applied{std::move(summary), std::move(details)};
}

quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const DeleteTag& action) {
  auto guard = co_await ctx.state.project_lock->lock();
  auto done = co_await quarn_core::run_blocking([&] { return delete_tag(ctx, action); });
  if (!done) co_return std::unexpected(std::move(done.error()));
  guard.release();
  co_await ctx.state.refresh->collect_now();
  co_return Applied{fmt::format("已安全删除未使用变量「{}」", action.name),
                    json::Object{{"deleted", action.name}}};
}

quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const UpsertTags& action) {
  auto guard = co_await ctx.state.project_lock->lock();
  auto done = co_await quarn_core::run_blocking([&] { return upsert_tags(ctx, action); });
  if (!done) co_return std::unexpected(std::move(done.error()));
  guard.release();
  // The loop picks up the new table before the pass reads it.
  ctx.state.refresh->notify_config_changed();
  co_await ctx.state.refresh->collect_now();
  // The batch size equals added plus updated, as each entry counts once: A, A, B, all new, give 3
  // written, 2 added and 1 updated.
  co_return Applied{fmt::format("已写入 {} 个点表变量（新增 {}、更新 {}）", action.tags.size(),
                                done->added, done->updated),
                    json::Object{{"added", done->added},
                                 {"total_tags", done->total},
                                 {"updated", done->updated}}};
}

}  // namespace halvane::mcp_plan::apply
