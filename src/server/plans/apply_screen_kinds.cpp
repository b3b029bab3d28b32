// Plan kinds that write one screen (save, patch, auto-bind) or delete one.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/record/write.hpp"
#include "server/changes/screen_changes.hpp"
#include "server/plans/apply_kinds.hpp"
#include "server/project/screens.hpp"

namespace halvane::plans::apply {
namespace {

namespace json = quarn_core::json;
using quarn_core::screen::Screen;

// Null when the save made no backup, else the bare file name without its folder, whereas the
// "path" detail beside it carries the whole path.
json::Value backup_value(const project::SavedScreen& saved) {
  if (!saved.backup) return nullptr;
  return saved.backup->filename().string();
}

// A screen gone since the preview; any other failure keeps its own message.
quarn_core::Error screen_gone(quarn_core::Error error, std::string_view id) {
  // Only the message is replaced; the kind stays not_found, so callers that sort by kind see no
  // difference.
  if (error.kind() != quarn_core::ErrorKind::not_found) return error;
  return quarn_core::Error(quarn_core::ErrorKind::not_found,
                           fmt::format("目标画面已不存在：{}", id));
}

}  // namespace

// Saves the whole screen held in the plan. Errors pass through unchanged, a result marked refused
// becomes a conflict, and only then are the details read from the result.
quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const SaveScreen& action) {
  // Named before the call: a braced temporary in a co_await argument is
  // destroyed twice by this compiler.
  changes::ScreenSaveRequest asked{.screen = action.screen,
                                   .sync_tags = action.sync_tags,
                                   .check = changes::ScreenCheckRule::sound,
                                   .sync_failure = changes::TagSyncFailure::fail};
  auto done = co_await changes::save_screen(ctx.state, std::move(asked));
  if (!done) co_return std::unexpected(std::move(done.error()));
  // A failed check arrives as a successful result with this flag set. The details below
  // dereference saved without a test, so this return has to stay ahead of them.
  if (done->refused) co_return refused("二次校验失败：画面拓扑或几何体检未通过");
  // A reference into done, which lives until the coroutine ends, so it still holds for the summary
  // built after the details.
  const Screen& s = done->screen;
  json::Object details{{"backup", backup_value(*done->saved)},
                       {"path", done->saved->path.string()},
                       {"screen_id", s.id},
                       {"symbol_misses", done->symbol_misses},
                       {"synced_tags", done->synced_tags},
                       {"topology_score", done->checks.topology.score}};
  co_return Applied{fmt::format("已保存画面「{}」({})", s.title, s.id), std::move(details)};
}

// The plan holds an id and operations instead of a screen, so the screen must still exist when the
// plan is applied; that is why errors here go through screen_gone and those of a save do not.
quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const PatchScreen& action) {
  // The check rule and the tag sync mode are the same as for a save; keep the two in step so that
  // both kinds refuse alike.
  changes::ScreenPatchRequest asked{.id = action.id,
                                    .ops = action.ops,
                                    .sync_tags = action.sync_tags,
                                    .check = changes::ScreenCheckRule::sound,
                                    .sync_failure = changes::TagSyncFailure::fail};
  auto done = co_await changes::patch_screen(ctx.state, std::move(asked));
  if (!done) co_return std::unexpected(screen_gone(std::move(done.error()), action.id));
  if (done->refused) co_return refused("局部修改二次校验未通过");
  // Unlike a save's details, these have no symbol_misses, so a reader of both kinds cannot count
  // on that key.
  json::Object details{{"backup", backup_value(*done->saved)},
                       {"path", done->saved->path.string()},
                       {"screen_id", action.id},
                       {"synced_tags", done->synced_tags},
                       {"topology_score", done->checks.topology.score}};
  // The title comes from the returned screen and the id from the plan.
  co_return Applied{
      fmt::format("已完成对画面「{}」({}) 的局部修改", done->screen.title, action.id),
      std::move(details)};
}

quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const DeleteScreen& action) {
  // The same delete as the screen endpoint's; the note names its backup when
  // one was made.
  changes::ScreenDeleteRequest asked{.id = action.id, .cleanup_related = action.cleanup_related};
  auto deleted = co_await changes::delete_screen(ctx.state, std::move(asked));
  // Passed on without screen_gone, so a failed delete keeps the message of the shared delete.
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  // Empty without a backup, so the summary then ends right after the id.
  const std::string note = deleted->backup_snapshot
                               ? fmt::format("，已自动生成备份 {}", *deleted->backup_snapshot)
                               : std::string();
  // The details are the whole delete result written as a record, not a chosen set of keys as in
  // the other kinds.
  co_return Applied{
      fmt::format("已安全删除监控画面「{}」({}){}", deleted->title, action.id, note),
      quarn_core::record::to_value(*deleted)};
}

// Binds by screen id with the report stored in the plan. No check rule is set and no refused flag
// is read, so a failure shows up here only as an error.
quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const AutoBind& action) {
  // Saved even with nothing bound: the plan was confirmed as it stands.
  changes::AutoBindRequest asked{.id = action.id,
                                 .report = action.report,
                                 .save_unchanged = true,
                                 .sync_failure = changes::TagSyncFailure::fail};
  auto done = co_await changes::auto_bind_screen(ctx.state, std::move(asked));
  if (!done) co_return std::unexpected(screen_gone(std::move(done.error()), action.id));
  // saved is dereferenced without a test even when applied is 0, which leans on save_unchanged
  // above; turning that flag off would call for a check here.
  json::Object details{{"applied_bindings", done->applied},
                       {"backup", backup_value(*done->saved)},
                       {"path", done->saved->path.string()},
                       {"screen_id", action.id},
                       {"synced_tags", done->synced_tags}};
  co_return Applied{fmt::format("已为画面「{}」({}) 自动绑定 {} 个点位", done->title, action.id,
                                done->applied),
                    std::move(details)};
}

}  // namespace halvane::plans::apply
