/*
 * Reports what deleting a screen would affect, and carries out the delete. The report only reads
 * files. The delete loads the screen, makes a backup, optionally removes references held by alarm
 * rules, equipment and other screens, renames the screen folder to a hidden name and finally
 * removes it. Matching of references uses the id stored in the screen file, in the report as in
 * the cleanup. The code takes no lock itself, so the caller must hold the project lock across a
 * delete.
 */
#include "server/changes/screen_delete.hpp"

#include <fmt/format.h>

#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/text/white_space.hpp"
#include "server/backup/delete_backup.hpp"
#include "server/logging/init.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "server/project/screens.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "server/text/path_text.hpp"

namespace halvane::changes {
namespace {

namespace fs = std::filesystem;
using quarn_core::screen::Screen;

// Counts distinct tags over points and unit status tags. The set removes duplicates after
// trimming, so "T1", " T1 " and a blank tag together count as 1.
std::uint64_t used_tag_count(const Screen& screen) {
  std::set<std::string, std::less<>> tags;
  const auto add = [&](const std::optional<std::string>& tag) {
    if (!tag) return;
    const auto trimmed = quarn_core::text::trim(*tag);
    if (!trimmed.empty()) tags.emplace(trimmed);
  };
  screen.visit_points([&](const auto& p) { add(p.point.tag); });
  for (const auto& unit : screen.units) add(unit.status_tag);
  return tags.size();
}

// The launcher seeds sample screens only while this marker is absent, so an
// emptied project stays empty.
void keep_seeded_marker(const fs::path& data_dir) {
  const fs::path screens = data_dir / "project" / "screens";
  const fs::path marker = screens / ".seeded";
  std::error_code ec;
  // When the check itself fails, the marker's state is unknown and nothing is written.
  if (fs::exists(marker, ec) || ec) return;
  fs::create_directories(screens, ec);
  // Create only: a marker that appeared meanwhile is kept. Errors are ignored.
  (void)quarn_core::fs::write_file_atomic(marker, "1\n", false);
}

struct Cleanup {
  std::uint64_t removed_rules = 0;
  std::uint64_t removed_equipment = 0;
  std::uint64_t changed_screens = 0;
};

// Files that cannot be loaded count as empty and are not written back. The
// screen being deleted is still on disk and is left as it is.
quarn_core::Result<Cleanup> clean_references(const fs::path& data_dir, std::string_view id,
                                             project::ScreenSummaryCache& summaries) {
  Cleanup done;
  // Stays unset unless a rule is removed, so an unaffected rule list is not handed to the save
  // below. The equipment configuration follows the same pattern.
  std::optional<std::vector<project::AlarmRule>> rules;
  if (auto loaded = project::load_alarm_rules(data_dir)) {
    const auto before = loaded->size();
    std::erase_if(*loaded, [&](const auto& r) { return r.device_screen_id == id; });
    // The difference in size is the number removed: 10 rules before and 7 after give 3.
    done.removed_rules = before - loaded->size();
    if (done.removed_rules > 0) rules = std::move(*loaded);
  }
  std::optional<project::OeeProjectConfig> oee;
  if (auto loaded = project::load_oee_config(data_dir)) {
    const auto before = loaded->equipments.size();
    std::erase_if(loaded->equipments, [&](const auto& e) { return e.screen_id == id; });
    done.removed_equipment = before - loaded->equipments.size();
    if (done.removed_equipment > 0) oee = std::move(*loaded);
  }
  std::vector<Screen> changed;
  if (auto screens = project::load_all_screens(data_dir)) {
    for (auto& screen : *screens) {
      if (screen.id == id) continue;
      bool touched = false;
      // The parent is optional, and an absent one never equals an id, so top-level screens pass
      // through untouched.
      if (screen.parent_screen_id == id) {
        screen.parent_screen_id.reset();
        touched = true;
      }
      for (auto& unit : screen.units) {
        if (unit.target_screen_id == id) {
          unit.target_screen_id.reset();
          touched = true;
        }
      }
      // Pushed once per screen however many links were cleared: a parent link and two unit links
      // in one screen count as 1 changed screen.
      if (touched) changed.push_back(std::move(screen));
    }
  }
  done.changed_screens = changed.size();
  // With no reference found, the save is not called at all.
  if (!rules && !oee && changed.empty()) return done;
  // Screens, rules and equipment go into one save call after all the edits are made in memory, so
  // a failed load above has written nothing.
  if (auto saved = project::save_screen_with_config(data_dir, changed, std::nullopt, rules,
                                                    std::nullopt, oee, summaries);
      !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return done;
}

}  // namespace

quarn_core::Result<DeleteCheck> screen_delete_impact(const fs::path& data_dir,
                                                     std::string_view id) {
  auto loaded = project::load_screen(data_dir, id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const Screen& screen = *loaded;
  auto screens = project::load_all_screens(data_dir);
  // Unreadable screens fail the whole report, while an unreadable rule or equipment file further
  // down just leaves its list empty.
  if (!screens) return std::unexpected(std::move(screens.error()));

  // From here on the comparisons use the id from the file, not the argument.
  DeleteCheck check{.screen_id = screen.id, .title = screen.title};
  check.unit_count = screen.units.size();
  screen.visit_points([&](const auto&) { ++check.point_count; });
  check.used_tag_count = used_tag_count(screen);
  for (const Screen& other : *screens) {
    if (other.id == screen.id) continue;
    if (other.parent_screen_id == screen.id) check.child_screens.push_back({other.id, other.title});
    for (const auto& unit : other.units) {
      // Adds one entry per linking unit, so a screen with two such units appears twice here,
      // whereas it appears once at most among the child screens.
      if (unit.target_screen_id == screen.id)
        check.referenced_by_screens.push_back({other.id, other.title, unit.id, unit.name});
    }
  }
  if (auto rules = project::load_alarm_rules(data_dir)) {
    for (const auto& rule : *rules) {
      if (rule.device_screen_id == screen.id)
        check.alarm_rules.push_back({rule.id, rule.name, rule.tag});
    }
  }
  if (auto oee = project::load_oee_config(data_dir)) {
    for (const auto& e : oee->equipments) {
      if (e.screen_id == screen.id) check.oee_equipments.push_back({e.id, e.device_name});
    }
  }
  return check;
}

// Without a screen backup function in the steps, make_backup is called and must therefore be
// callable.
quarn_core::Result<ScreenDeleteResult> delete_screen_with_backup(const AppState& state,
                                                                 std::string_view id,
                                                                 bool cleanup_related,
                                                                 const DeleteSteps& steps) {
  const fs::path& data_dir = state.data_dir;
  // An unset hook counts as success. An error from a set hook ends the delete at that point, and
  // the steps already done are not undone.
  const auto step_done = [&](DeleteStep step) -> quarn_core::Status {
    return steps.after_step ? steps.after_step(step) : quarn_core::Status{};
  };
  // Loading comes before any change, so a screen that is missing or cannot be read is rejected
  // with nothing touched.
  auto loaded = project::load_screen(data_dir, id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const Screen& screen = *loaded;

  ScreenDeleteResult result{.deleted_id = std::string(id), .title = screen.title};
  // Named by the id stored in the file, as the references are.
  const backup::DeletedScreen held{.id = screen.id, .title = screen.title};
  auto backup = steps.make_screen_backup ? steps.make_screen_backup(data_dir, held)
                                         : steps.make_backup(data_dir);
  // On failure the snapshot field stays empty and the delete goes on; the empty field later
  // selects the note that no backup exists.
  if (backup)
    result.backup_snapshot = std::move(*backup);
  else
    logging::logger("halvane::plans")
        .warn("{}", fmt::format(kBackupSkipped, id, backup.error().joined()));
  if (auto stop = step_done(DeleteStep::backed_up); !stop) return std::unexpected(stop.error());

  auto file = project::screen_file_path(data_dir, id);
  std::error_code ec;
  // A failed file query also yields false, so it is reported as a screen not found.
  if (!file || !fs::is_regular_file(*file, ec))
    return std::unexpected(project::screen_not_found(id));
  const fs::path folder = file->parent_path();
  // The folder is renamed as a whole, and its last component is needed to build the hidden name.
  if (folder.empty() || !folder.has_filename()) return quarn_core::fail("无法确定画面目录");

  if (cleanup_related) {
    // References name the screen by the id stored in its file, as the check reports them.
    auto cleaned = clean_references(data_dir, screen.id, *state.screen_summaries);
    if (!cleaned) {
      const std::string note = result.backup_snapshot
                                   ? fmt::format(kBackupNote, *result.backup_snapshot)
                                   : std::string(kNoBackupNote);
      std::string message =
          fmt::format(kCleanupFailed, id, note, cleaned.error().joined());
      // The added context tells the user which backup exists, if there is one. The screen folder
      // is still in place, because the rename has not run yet.
      return std::unexpected(std::move(cleaned.error()).context(std::move(message)));
    }
    result.removed_alarm_rules = cleaned->removed_rules;
    result.removed_oee_equipments = cleaned->removed_equipment;
    result.cleaned_screen_refs = cleaned->changed_screens;
  }
  if (auto stop = step_done(DeleteStep::references_cleaned); !stop)
    return std::unexpected(stop.error());
  // Written before the rename, so that a stop between the two cannot leave a project emptied of
  // its last screen without the marker.
  keep_seeded_marker(data_dir);

  // One rename takes the whole folder out of every listing; what a stop
  // leaves behind under the hidden name goes at the next start.
  const fs::path hidden =
      folder.parent_path() / fmt::format("{}{}-{}", project::kDeletingPrefix,
                                         folder.filename().native(), steps.clock->now_ns());
  // The hidden folder stays under the same parent. Its name ends in the old folder name and the
  // clock value, as in "s1-123" after the prefix, so a leftover from an earlier delete of the same
  // id does not collide with it.
  fs::rename(folder, hidden, ec);
  // The cache is told before the rename's result is examined, so it is notified on failure too.
  state.screen_summaries->note_changed();
  if (ec) {
    return std::unexpected(quarn_core::Error(ec.message())
                               .context(fmt::format("删除画面目录失败：{}：{}",
                                                    text::path_text(folder), ec.message())));
  }
  if (auto stop = step_done(DeleteStep::hidden); !stop) return std::unexpected(stop.error());

  // A failure here is only logged: the folder has already left the listings, so the delete still
  // counts as done.
  fs::remove_all(hidden, ec);
  if (ec)
    logging::logger("halvane::plans")
        .warn("删除画面目录失败：{}：{}（下次启动时清理）", text::path_text(hidden), ec.message());
  if (auto stop = step_done(DeleteStep::removed); !stop) return std::unexpected(stop.error());
  return result;
}

quarn_core::Result<ScreenDeleteResult> delete_screen_with_backup(const AppState& state,
                                                                 std::string_view id,
                                                                 bool cleanup_related) {
  // Supplies the ordinary steps: the backup comes from the application state and no hook can stop
  // the sequence. The lambda refers to the state by reference, which is sound because the steps
  // object lives only for this call.
  return delete_screen_with_backup(state, id, cleanup_related,
                                   DeleteSteps{.make_backup = {},
                                               .make_screen_backup =
                                                   [&state](const fs::path& data_dir,
                                                            const backup::DeletedScreen& screen) {
                                                     return state.delete_backup->make(data_dir,
                                                                                      screen);
                                                   },
                                               .after_step = {}});
}

}  // namespace halvane::changes
