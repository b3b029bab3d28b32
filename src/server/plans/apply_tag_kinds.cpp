// Plan kinds that change the tag table: a rename with every reference, a
// delete of an unused tag, and a merge of new or changed tags. Each is a call
// of its tag change; the kind words the summary and its own refusals.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "server/changes/refresh.hpp"
#include "server/changes/tag_changes.hpp"
#include "server/plans/apply_kinds.hpp"

namespace halvane::plans::apply {
namespace {

namespace json = quarn_core::json;

std::unexpected<quarn_core::Error> tag_gone(std::string_view name) {
  return quarn_core::fail(quarn_core::ErrorKind::not_found,
                          fmt::format("变量「{}」已不存在", name));
}

}  // namespace

quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const RenameTag& action) {
  // Built before the call: a braced temporary inside co_await is destroyed twice by GCC 12.
  changes::TagRenameRequest request{.from = action.from, .to = action.to};
  auto done = co_await changes::rename_tag(ctx.state, std::move(request));
  if (!done) co_return std::unexpected(std::move(done.error()));
  std::string summary = fmt::format(
      "已将变量「{}」改名为「{}」，联动更新 {} 张画面、{} 条报警、{} 个历史组、{} 台 OEE 设备",
      action.from, action.to, done->touched_screens.size(), done->touched_rules,
      done->touched_groups, done->touched_equipments);
  json::Array screens(done->touched_screens.begin(), done->touched_screens.end());
  json::Object details{{"from", action.from},
                       {"to", action.to},
                       {"touched_alarms", done->touched_rules},
                       {"touched_history_groups", done->touched_groups},
                       {"touched_oee_equipments", done->touched_equipments},
                       {"touched_screens", std::move(screens)}};
  co_return Applied{std::move(summary), std::move(details)};
}

quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const DeleteTag& action) {
  auto done = co_await changes::delete_tag(ctx.state, action.name);
  if (!done) {
    if (done.error().kind() == quarn_core::ErrorKind::not_found) co_return tag_gone(action.name);
    co_return std::unexpected(std::move(done.error()));
  }
  if (!done->deleted)
    co_return refused(fmt::format("二次检查发现变量「{}」现已被 {} 处引用，已阻断删除", action.name,
                                  done->impact.references.size()));
  // A confirmed delete is seen at once, not at the next tick.
  co_await ctx.state.refresh->collect_now();
  co_return Applied{fmt::format("已安全删除未使用变量「{}」", action.name),
                    json::Object{{"deleted", action.name}}};
}

quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const UpsertTags& action) {
  auto done = co_await changes::upsert_tags(ctx.state, action.tags);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Applied{fmt::format("已写入 {} 个点表变量（新增 {}、更新 {}）", action.tags.size(),
                                done->added, done->updated),
                    json::Object{{"added", done->added},
                                 {"total_tags", done->total},
                                 {"updated", done->updated}}};
}

}  // namespace halvane::plans::apply
