// Plan kinds that write one screen (save, patch, auto-bind) or delete one.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/async/run_blocking.hpp"
#include "core/text/white_space.hpp"
#include "design/autobind/auto_bind.hpp"
#include "design/layout/compute_layout.hpp"
#include "design/patch/patch_screen.hpp"
#include "design/topology/check_topology.hpp"
#include "server/changes/refresh.hpp"
#include "server/changes/screen_changes.hpp"
#include "server/mcp_plan/apply_kinds.hpp"
#include "server/runtime/async_semaphore.hpp"
#include "server/mcp_plan/screen_delete.hpp"
#include "server/mcp_plan/screen_tag_sync.hpp"
#include "server/project/screens.hpp"
#include "server/project/symbol_misses.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "core/record/write.hpp"

namespace halvane::mcp_plan::apply {
namespace {

namespace json = quarn_core::json;
using quarn_core::Result;
using quarn_core::screen::Screen;

// The topology score, when both the topology and the geometry of the placed
// screen are sound.
std::optional<std::uint32_t> sound_score(const Screen& screen) {
  // Layout is computed only when the topology passes. An empty result means unsound, so callers
  // test whether a score is present; a sound screen scoring 0 still passes.
  const auto report = quarn_design::topology::check_topology(screen);
  if (!report.ok || !quarn_design::layout::compute_layout(screen).geometry.ok) return std::nullopt;
  return report.score;
}

// What one write did, carried from the pool job to the answer. A count stays 0 when its step is
// not asked for.
struct ScreenWrite {
  project::SavedScreen saved;
  std::size_t symbol_misses = 0;
  std::size_t synced_tags = 0;
};

// Whether a write also tallies the screen's symbol misses: saving and patching do, auto-binding
// does not.
enum class Misses { record, skip };

// The save, the symbol tally (its failure counts 0) and, when asked, the tag
// sync. A sync that fails after the save says that the screen was saved.
Result<ScreenWrite> save_and_sync(const AppState& state, const Screen& screen, Misses misses,
                                  bool sync_tags) {
  // The screen goes first: if this save fails, neither the tally nor the tag sync runs.
  auto saved = project::save_screen(state.data_dir, screen, state.runtime->clock);
  if (!saved) return std::unexpected(std::move(saved.error()));
  ScreenWrite out{.saved = std::move(*saved)};
  if (misses == Misses::record)
    out.symbol_misses =
        project::record_symbol_misses(state.data_dir, screen, state.runtime->clock).value_or(0);
  if (sync_tags) {
    auto synced = sync_screen_tags(state.data_dir, screen);
    // The causes are joined into the one message, because this new error replaces the one from the
    // sync.
    if (!synced)
      return quarn_core::fail(fmt::format("画面「{}」({}) 已保存，但同步新测点到点表失败：{}",
                                          screen.title, screen.id, synced.error().joined()));
    out.synced_tags = *synced;
  }
  return out;
}

json::Value backup_value(const project::SavedScreen& saved) {
  // JSON null when the save reports no backup; otherwise the file name alone, without its folder.
  if (!saved.backup) return nullptr;
  return saved.backup->filename().string();
}

std::unexpected<quarn_core::Error> screen_gone(std::string_view id) {
  return quarn_core::fail(quarn_core::ErrorKind::not_found,
                          fmt::format("目标画面已不存在：{}", id));
}

// The stored screen of a plan's id. Ids become paths only through the store's
// gate, so an edited id that could leave the screens folder finds nothing.
Result<Screen> existing_screen(const AppState& state, std::string_view id) {
  // Only not_found becomes the message about a vanished screen. Other failures, such as a file
  // that cannot be read, keep their own error.
  auto loaded = project::load_screen(state.data_dir, id);
  if (loaded) return std::move(*loaded);
  if (loaded.error().kind() == quarn_core::ErrorKind::not_found) return screen_gone(id);
  return std::unexpected(std::move(loaded.error()));
}

}  // namespace

// Writes the whole screen the plan carries, without loading the stored one, so that content
// replaces whatever is stored at that moment.
quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const SaveScreen& action) {
  auto guard = co_await ctx.state.project_lock->lock();
  struct Done {
    ScreenWrite write;
    std::uint32_t score = 0;
  };
  // The job captures by reference. That holds because this coroutine stays suspended, with its
  // frame alive, until the job has ended.
  auto done = co_await quarn_core::run_blocking([&]() -> Result<Done> {
    const auto score = sound_score(action.screen);
    // Refused before the first write, so an unsound screen leaves the files untouched.
    if (!score) return refused("二次校验失败：画面拓扑或几何体检未通过");
    auto write = save_and_sync(ctx.state, action.screen, Misses::record, action.sync_tags);
    if (!write) return std::unexpected(std::move(write.error()));
    return Done{std::move(*write), *score};
  });
  if (!done) co_return std::unexpected(std::move(done.error()));
  guard.release();
  // Reached only after a complete write; every failure above has already returned.
  co_await ctx.state.refresh->collect_now();
  const Screen& s = action.screen;
  json::Object details{{"backup", backup_value(done->write.saved)},
                       {"path", done->write.saved.path.string()},
                       {"screen_id", s.id},
                       {"symbol_misses", done->write.symbol_misses},
                       {"synced_tags", done->write.synced_tags},
                       {"topology_score", done->score}};
  co_return Applied{fmt::format("已保存画面「{}」({})", s.title, s.id), std::move(details)};
}

// Loads the screen as it is stored now and applies the plan's edits to that, so changes saved
// since the preview are kept unless an edit touches them.
quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const PatchScreen& action) {
  auto guard = co_await ctx.state.project_lock->lock();
  struct Done {
    std::string title;
    ScreenWrite write;
    std::uint32_t score = 0;
  };
  auto done = co_await quarn_core::run_blocking([&]() -> Result<Done> {
    auto screen = existing_screen(ctx.state, action.id);
    if (!screen) return std::unexpected(std::move(screen.error()));
    // The edits work on the loaded screen in memory. When they fail, the job ends here and the
    // stored file is unchanged.
    auto patched = quarn_design::patch::patch_screen(*screen, action.ops);
    if (!patched) return std::unexpected(std::move(patched.error()));
    // The check looks at the edited result, since edits that are valid one by one can still leave
    // an unsound screen.
    const auto score = sound_score(*patched);
    if (!score) return refused("局部修改二次校验未通过");
    auto write = save_and_sync(ctx.state, *patched, Misses::record, action.sync_tags);
    if (!write) return std::unexpected(std::move(write.error()));
    // The title is copied out because the patched screen ends with this job. It is the title after
    // the edits.
    return Done{patched->title, std::move(*write), *score};
  });
  if (!done) co_return std::unexpected(std::move(done.error()));
  guard.release();
  co_await ctx.state.refresh->collect_now();
  // The symbol misses were recorded by the write, but this answer does not list their count.
  json::Object details{{"backup", backup_value(done->write.saved)},
                       {"path", done->write.saved.path.string()},
                       {"screen_id", action.id},
                       {"synced_tags", done->write.synced_tags},
                       {"topology_score", done->score}};
  co_return Applied{fmt::format("已完成对画面「{}」({}) 的局部修改", done->title, action.id),
                    std::move(details)};
}

// Leaves the work to the shared delete operation and only words the answer. The title comes from
// its result, as the plan is used here only for the id and the cleanup choice.
quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const DeleteScreen& action) {
  // The same delete as the screen endpoint's: no delete without its backup.
  // Named before the call: a braced temporary in a co_await argument is
  // destroyed twice by this compiler.
  changes::ScreenDeleteRequest asked{.id = action.id, .cleanup_related = action.cleanup_related};
  auto deleted = co_await changes::delete_screen(ctx.state, std::move(asked));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  // With a snapshot, the note names it in the summary; without one, the note is empty and the
  // summary simply ends after the id.
  const std::string note = deleted->backup_snapshot
                               ? fmt::format("，已自动生成备份 {}", *deleted->backup_snapshot)
                               : std::string();
  co_return Applied{
      fmt::format("已安全删除监控画面「{}」({}){}", deleted->title, action.id, note),
      quarn_core::record::to_value(*deleted)};
}

// Applies the plan's binding report to the screen as stored now. Unlike the save and patch kinds,
// it runs no topology or geometry check, so its answer has no score.
quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const AutoBind& action) {
  auto guard = co_await ctx.state.project_lock->lock();
  struct Done {
    std::string title;
    std::size_t bindings = 0;
    ScreenWrite write;
  };
  auto done = co_await quarn_core::run_blocking([&]() -> Result<Done> {
    auto screen = existing_screen(ctx.state, action.id);
    if (!screen) return std::unexpected(std::move(screen.error()));
    // Gives back the bound screen and the number of bindings applied; the answer reports this
    // number, not one taken from the plan.
    auto [bound, bindings] = quarn_design::autobind::apply_auto_bind(*screen, action.report);
    // Saved even with nothing bound: the plan was confirmed as it stands.
    auto write = save_and_sync(ctx.state, bound, Misses::skip, true);
    // Tag sync is always on for this kind, so this error can also mean that the screen was saved
    // and only the sync failed.
    if (!write) return std::unexpected(std::move(write.error()));
    return Done{bound.title, bindings, std::move(*write)};
  });
  if (!done) co_return std::unexpected(std::move(done.error()));
  guard.release();
  co_await ctx.state.refresh->collect_now();
  json::Object details{{"applied_bindings", done->bindings},
                       {"backup", backup_value(done->write.saved)},
                       {"path", done->write.saved.path.string()},
                       {"screen_id", action.id},
                       {"synced_tags", done->write.synced_tags}};
  // The count may be 0, and the answer still reports success, since the screen was saved all the
  // same.
  co_return Applied{fmt::format("已为画面「{}」({}) 自动绑定 {} 个点位", done->title, action.id,
                                done->bindings),
                    std::move(details)};
}

}  // namespace halvane::mcp_plan::apply
