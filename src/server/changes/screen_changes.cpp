/*
 * Runs the write operations on a screen: whole save, patch, auto-binding and delete. Each does its
 * file work under the project lock inside run_blocking, releases the lock, and only then asks the
 * refresh to collect again. The three writes share one storing helper that saves the screen,
 * optionally tallies symbol misses and optionally syncs tags. A refusal by the checks is returned
 * as a successful result with a flag set, while load, edit and store failures come back as errors.
 */
#include "server/changes/screen_changes.hpp"

#include <fmt/format.h>

#include <span>
#include <string_view>
#include <utility>

#include "core/async/run_blocking.hpp"
#include "core/text/white_space.hpp"
#include "design/autobind/auto_bind.hpp"
#include "design/layout/compute_layout.hpp"
#include "design/patch/patch_screen.hpp"
#include "design/topology/check_topology.hpp"
#include "server/app_state.hpp"
#include "server/changes/refresh.hpp"
#include "server/changes/screen_delete.hpp"
#include "server/changes/screen_tag_sync.hpp"
#include "server/project/symbol_misses.hpp"
#include "core/async/async_semaphore.hpp"
#include "server/runtime/collect_runtime.hpp"

namespace halvane::changes {

namespace {

using quarn_core::Result;
using quarn_core::screen::Screen;

// Both checks always run, even when the rule ignores one of them, because the caller gets the
// findings either way.
ScreenChecks check_screen(const Screen& screen) {
  return {quarn_design::topology::check_topology(screen),
          quarn_design::layout::compute_layout(screen).geometry};
}

bool refuses(ScreenCheckRule rule, const ScreenChecks& checks) {
  switch (rule) {
    case ScreenCheckRule::topology:
      return !checks.topology.ok;
    case ScreenCheckRule::sound:
      return !checks.topology.ok || !checks.geometry.ok;
    case ScreenCheckRule::none:
      return false;
  }
  // Reached only by a value outside the enumerators, which then refuses the write.
  return true;
}

// The error under "<step>：<whole chain>" when the caller asked for the step
// to be named, its kind kept.
quarn_core::Error step_error(quarn_core::Error error, bool name_step, std::string_view step) {
  // With the step "保存局部修改失败" and a cause "x", the text becomes "保存局部修改失败：x". The new error is
  // built from the kind and the joined text alone.
  if (!name_step) return error;
  return quarn_core::Error(error.kind(), fmt::format("{}：{}", step, error.joined()));
}

Result<Screen> load_existing(const AppState& state, std::string_view id, bool name_step) {
  auto loaded = project::load_screen(state.data_dir, id);
  if (loaded) return std::move(*loaded);
  // A missing screen keeps its own wording even when the caller wants steps named.
  if (loaded.error().kind() == quarn_core::ErrorKind::not_found)
    return std::unexpected(std::move(loaded.error()));
  return std::unexpected(step_error(std::move(loaded.error()), name_step, "读取画面失败"));
}

struct Stored {
  project::SavedScreen saved;
  std::size_t symbol_misses = 0;
  std::size_t synced_tags = 0;
};

enum class Misses { record, skip };

// The save, then the symbol tally (its failure counts 0) and, when asked, the
// tag sync. Blocking; the caller holds the project lock.
Result<Stored> store(const AppState& state, const Screen& screen, Misses misses, bool sync_tags,
                     TagSyncFailure sync_failure) {
  // The save comes first, so a failure here leaves the tally and the tag table untouched.
  auto saved = project::save_screen(state.data_dir, screen, *state.screen_summaries, state.runtime->clock);
  if (!saved) return std::unexpected(std::move(saved.error()));
  Stored out{.saved = std::move(*saved)};
  if (misses == Misses::record)
    out.symbol_misses =
        project::record_symbol_misses(state.data_dir, screen, state.runtime->clock).value_or(0);
  if (sync_tags) {
    auto synced = sync_screen_tags(state.data_dir, screen, *state.runtime->files);
    if (synced) {
      out.synced_tags = *synced;
    } else if (sync_failure == TagSyncFailure::fail) {
      // Callers return on this error before their refresh, although the screen file has already
      // been written.
      return quarn_core::fail(fmt::format("画面「{}」({}) 已保存，但同步新测点到点表失败：{}",
                                          screen.title, screen.id, synced.error().joined()));
    }
  }
  return out;
}

void take(ScreenWritten& written, Stored stored) {
  written.saved = std::move(stored.saved);
  written.symbol_misses = stored.symbol_misses;
  written.synced_tags = stored.synced_tags;
}

}  // namespace

quarn_core::Async<Result<ScreenWritten>> save_screen(const AppState& state,
                                                     ScreenSaveRequest request) {
  ScreenWritten written{.screen = std::move(request.screen)};
  // The lambda works on the screen inside the result, so what is checked, what is stored and what
  // is returned are one object.
  written.checks = co_await quarn_core::run_blocking([&] { return check_screen(written.screen); });
  // Returning here, before the lock is taken, means a refused save never waits for another project
  // change.
  if (refuses(request.check, written.checks)) {
    written.refused = true;
    co_return written;
  }
  auto guard = co_await state.project_lock->lock();
  auto stored = co_await quarn_core::run_blocking([&] {
    return store(state, written.screen, Misses::record, request.sync_tags, request.sync_failure);
  });
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // Released by hand because the guard would otherwise last to the end of the coroutine and hold
  // the lock through the collection pass.
  guard.release();
  take(written, std::move(*stored));
  co_await state.refresh->collect_now();
  co_return written;
}

quarn_core::Async<Result<ScreenWritten>> patch_screen(const AppState& state,
                                                      ScreenPatchRequest request) {
  auto guard = co_await state.project_lock->lock();
  auto written = co_await quarn_core::run_blocking([&]() -> Result<ScreenWritten> {
    auto screen = load_existing(state, request.id, request.name_failed_step);
    if (!screen) return std::unexpected(std::move(screen.error()));
    auto patched = quarn_design::patch::patch_screen(*screen, std::span(request.ops));
    if (!patched) return std::unexpected(std::move(patched.error()));
    ScreenWritten out{.screen = std::move(*patched)};
    // Unlike the whole save, the check runs under the lock, since the screen to be checked depends
    // on the file just loaded.
    out.checks = check_screen(out.screen);
    if (refuses(request.check, out.checks)) {
      // The patched screen is still returned, so the caller can show what the edits would have
      // produced.
      out.refused = true;
      return out;
    }
    auto stored = store(state, out.screen, Misses::record, request.sync_tags, request.sync_failure);
    if (!stored)
      return std::unexpected(
          step_error(std::move(stored.error()), request.name_failed_step, "保存局部修改失败"));
    take(out, std::move(*stored));
    return out;
  });
  if (!written) co_return std::unexpected(std::move(written.error()));
  guard.release();
  // A refused patch changed no file, so there is nothing new to collect.
  if (!written->refused) co_await state.refresh->collect_now();
  co_return std::move(*written);
}

quarn_core::Async<Result<ScreenBound>> auto_bind_screen(const AppState& state,
                                                        AutoBindRequest request) {
  auto guard = co_await state.project_lock->lock();
  auto bound = co_await quarn_core::run_blocking([&]() -> Result<ScreenBound> {
    auto fresh = load_existing(state, request.id, request.name_failed_step);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    // The report is applied to the screen as it is on disk now, which may have changed since the
    // report was made.
    auto [screen, applied] = quarn_design::autobind::apply_auto_bind(*fresh, request.report);
    ScreenBound out{.title = screen.title, .applied = applied};
    // Returning with the saved field empty is also what makes the code after the lock skip the
    // collection pass. With save_unchanged set, a report that changes 0 fields still goes on to
    // the save.
    if (applied == 0 && !request.save_unchanged) return out;
    // Tags are always synced here, with no request field to turn it off, because binding can bring
    // in tags the table lacks.
    auto stored = store(state, screen, Misses::skip, true, request.sync_failure);
    if (!stored)
      return std::unexpected(
          step_error(std::move(stored.error()), request.name_failed_step, "写入绑点失败"));
    out.saved = std::move(stored->saved);
    out.synced_tags = stored->synced_tags;
    return out;
  });
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  guard.release();
  // The test is on the save and not on the applied count, so a forced save without changes also
  // triggers a pass.
  if (bound->saved) co_await state.refresh->collect_now();
  co_return std::move(*bound);
}

quarn_core::Async<Result<changes::ScreenDeleteResult>> delete_screen(const AppState& state,
                                                                      ScreenDeleteRequest request) {
  auto guard = co_await state.project_lock->lock();
  auto deleted = co_await quarn_core::run_blocking([&] {
    return changes::delete_screen_with_backup(state, request.id, request.cleanup_related);
  });
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  guard.release();
  // The order matters: the state goes first, then the pass runs over the remaining screens, and
  // the alarms are evaluated last so they work from what that pass left.
  state.refresh->remove_screen_state(quarn_core::text::trim(request.id));
  co_await state.refresh->collect_now();
  co_await state.refresh->reevaluate_alarms();
  co_return std::move(*deleted);
}

}  // namespace halvane::changes
