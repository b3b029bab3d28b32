/*
 * Changes the installed plugins by moving whole folders below the plugins folder, then updating
 * the settings entry where one is affected. Both install calls meet in one placing step: the first
 * fills a stage by copying, the second brings a filled one. Install, rollback and uninstall each
 * run their moves through a journal, so a failed move triggers the reverse moves and the error
 * goes back to the caller. Versions are read before the folders holding them move, and settings
 * are written only after the files stand in place. Each public call first asserts that it is not
 * on the loop thread.
 */
#include "plugins/store/install.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <utility>
#include <vector>

#include "core/async/loop_thread.hpp"
#include "core/clock.hpp"
#include "core/fs/read_file.hpp"
#include "core/os/os_error.hpp"
#include "core/text/path_text.hpp"
#include "plugins/manifest/parse.hpp"
#include "plugins/store/move_dir.hpp"
#include "plugins/store/plugin_files.hpp"
#include "plugins/store/settings.hpp"
#include "plugins/store/staging.hpp"

namespace quarn_plugins::store {

namespace {

namespace fs = std::filesystem;
using quarn_core::Error;
using quarn_core::ErrorKind;
using quarn_core::text::path_text;

Error not_installed(std::string_view id) {
  return Error(ErrorKind::not_found, fmt::format(fmt::runtime(kNotInstalled), id));
}

// An id that could name another folder once joined is never looked up; the
// full id rule is not applied, so an odd folder name can still be removed.
bool id_fits_path(std::string_view id) {
  // The view is built with an explicit length of 3 so that the NUL byte belongs to the searched
  // set; a plain literal would end before it. "a/b", ".." and the empty id are refused, while "My
  // Plugin" passes.
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) ==
                                                      std::string_view::npos;
}

// Follows links, and a path that is missing or cannot be read counts as no folder.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Reading and parsing failures both become an empty result, so a broken plugin.json costs only the
// version text and never stops an install or a rollback.
std::optional<std::string> manifest_version(const fs::path& file) {
  auto text = manifest::read_manifest_text(file);
  if (!text) return std::nullopt;
  auto parsed = manifest::parse_manifest(*text);
  if (!parsed) return std::nullopt;
  return parsed->version;
}

// `error` with `extra`'s chain added below its own causes.
Error with_further_cause(const Error& error, const Error& extra) {
  // Rebuilds the error from the innermost cause outwards. With chains [a, b] and [c, d] the joined
  // list is [a, b, c, d]: the new error starts as d and is then wrapped in c, b and a. The kind
  // and the details are those of the first error, so callers that branch on the kind still see why
  // the operation itself failed.
  std::vector<std::string> chain = error.chain();
  chain.insert(chain.end(), extra.chain().begin(), extra.chain().end());
  Error out(error.kind(), chain.back());
  for (std::size_t i = chain.size() - 1; i-- > 0;) out = std::move(out).context(error.kind(), chain[i]);
  if (error.details()) out = std::move(out).with_details(*error.details());
  return out;
}

// Whether `inner` is `outer` or lies below it, component by component.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  // Both iterators advance together, so a shorter inner path runs out and gives false. Whole
  // components are compared: /p/foo/src lies within /p/foo, but /p/foobar does not, which a plain
  // text prefix test would get wrong.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The moves an operation has made, to be undone in reverse order when a
// later step fails.
class MoveJournal {
 public:
  // Keeps a reference, so the given moves must outlive the journal.
  explicit MoveJournal(const FileMoves& moves) : moves_(moves) {}

  quarn_core::Status move(const fs::path& from, const fs::path& to) {
    auto moved = move_dir(from, to, moves_);
    // Only a move that reported success is recorded; undo therefore never tries to reverse the one
    // that failed.
    if (moved) done_.emplace_back(from, to);
    return moved;
  }

  // Undoes the moves, last first. Each undo stands on the ones after it, so
  // the first that fails stops there and becomes a further cause of `error`.
  Error undo(Error error) {
    while (!done_.empty()) {
      // The pair is taken out before pop_back destroys the element it came from.
      const auto [from, to] = std::move(done_.back());
      done_.pop_back();
      if (auto back = move_dir(to, from, moves_); !back) {
        // Callers read this flag before deleting a working folder, because after a stopped undo
        // that folder may hold the only copy of something that was moved into it.
        undo_failed_ = true;
        return with_further_cause(
            error, std::move(back.error())
                       .context(fmt::format("把 {} 移回 {} 失败", path_text(to), path_text(from))));
      }
    }
    return error;
  }

  [[nodiscard]] bool undo_failed() const { return undo_failed_; }

 private:
  const FileMoves& moves_;
  std::vector<std::pair<fs::path, fs::path>> done_;
  bool undo_failed_ = false;
};

void give_run_file_execute(const manifest::Manifest& m, const fs::path& stage) {
  if (!m.run) return;
  const std::string command = m.run->for_current_os().command;
  // Only a path inside the copy: an outside command is never touched.
  if (!manifest::is_safe_rel_path(command)) return;
  // The permission check looks at all three execute bits together: a file with mode 0644 becomes
  // 0755, while one with 0700 already has an execute bit and stays as it is. A missing or
  // non-regular file is passed over, and a failed change is not reported, so this step cannot fail
  // an install.
  const fs::path file = stage / command;
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  if (ec || st.type() != fs::file_type::regular) return;
  constexpr auto kExec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  if ((st.permissions() & kExec) != fs::perms::none) return;
  fs::permissions(file, st.permissions() | static_cast<fs::perms>(0755), ec);
}

// Local time with fixed widths, so 4 March 2025 at 05:06:07 gives "20250304-050607" and names of
// the same id sort by time.
std::string trash_time(const quarn_core::Clock& clock) {
  const quarn_core::LocalTime t = clock.local_now();
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second);
}

}  // namespace

std::optional<std::string> prev_version(const PluginPaths& paths, std::string_view id) {
  quarn_core::assert_not_on_loop("file read");
  if (!id_fits_path(id)) return std::nullopt;
  return manifest_version(paths.plugins_dir / ".prev" / std::string(id) / "plugin.json");
}

quarn_core::Status refuse_installed_source(const PluginPaths& paths, const fs::path& source,
                                           std::string_view id) {
  quarn_core::assert_not_on_loop("path resolution");
  std::error_code ec;
  // Resolving links first means a link that points into the installed copy is recognised too. A
  // source that cannot be resolved is compared as it was given.
  fs::path real_source = fs::canonical(source, ec);
  if (ec) real_source = source;
  // This call sets ec afresh. An error here, as when nothing is installed under the id, lets the
  // source pass.
  const fs::path real_dest = fs::canonical(paths.plugins_dir / std::string(id), ec);
  if (!ec && lies_within(real_source, real_dest))
    return std::unexpected(Error(ErrorKind::invalid_input, std::string(kReinstallFromInstalled)));
  return {};
}

namespace {

// Steps 3 to 7 of install_from over a filled stage below `.staging`.
quarn_core::Result<InstallOutcome> place_stage(const PluginPaths& paths, const fs::path& stage,
                                               const manifest::Manifest& manifest,
                                               std::string_view source_text,
                                               const FileMoves& moves) {
  // On an upgrade the journal ends up holding state to stage, prev to holding, and dest to prev.
  // If placing the stage then fails, the reverse order brings dest back first, then the older
  // prev, and last the state folder, which needs dest to exist again.
  const fs::path dest = paths.plugins_dir / manifest.id;
  const fs::path prev = paths.plugins_dir / ".prev" / manifest.id;
  std::error_code ec;
  MoveJournal journal(moves);
  // Puts back what moved; the stage goes too unless an undo failed, when it
  // may hold the plugin's state.
  const auto give_up = [&](Error error) -> std::unexpected<Error> {
    error = journal.undo(std::move(error));
    if (!journal.undo_failed()) (void)moves.remove_all(stage);
    return std::unexpected(std::move(error));
  };
  // Runs before the first move, so the file already has its permissions when the copy appears at
  // its final place.
  give_run_file_execute(manifest, stage);

  std::optional<std::string> previous_version;
  fs::path holding = stage;
  // Appends to the last path component instead of adding a new one: a stage named "x" gets the
  // sibling "x-prev". It must stay outside the stage, which later becomes the installed copy.
  holding += "-prev";
  bool holding_used = false;
  if (exists_no_follow(dest)) {
    // Must be read now, because dest is moved away below.
    previous_version = manifest_version(dest / "plugin.json");
    if (is_folder(dest / "state")) {
      // State leaves the old copy before that copy becomes the previous version, so the data
      // follows the installed plugin. The move refuses an existing target, so on an upgrade a
      // stage that already has its own state folder ends in a conflict when the old copy has one
      // as well.
      if (auto moved = journal.move(dest / "state", stage / "state"); !moved)
        return give_up(std::move(moved.error()));
    }
    // The older previous version is only deleted once the new copy is in place.
    if (exists_no_follow(prev)) {
      if (auto moved = journal.move(prev, holding); !moved) return give_up(std::move(moved.error()));
      holding_used = true;
    }
    // The prev name has to be free by now, since a move never replaces its target.
    if (auto moved = journal.move(dest, prev); !moved) return give_up(std::move(moved.error()));
  }
  // Does nothing when the state folder was just moved in, and creates an empty one on a fresh
  // install.
  fs::create_directories(stage / "state", ec);
  if (ec) return give_up(quarn_core::os::error(ec.value()));
  if (auto moved = journal.move(stage, dest); !moved)
    return give_up(Error(moved.error().kind(),
                         fmt::format(fmt::runtime(kPlaceFailed), moved.error().joined())));
  // The result is dropped on purpose: the new version is in place, and a leftover holding folder
  // does not turn the install into a failure.
  if (holding_used) (void)moves.remove_all(holding);

  const std::string installed_at = quarn_core::local_date_time_text(paths.clock->local_now());
  auto saved = update_settings(paths, [&](Settings& settings) {
    // Fields not assigned here, such as whether the plugin is enabled, keep their values when the
    // entry already existed.
    PluginSetting& entry = settings.plugins[manifest.id];  // a new entry starts enabled
    entry.data_access = manifest.data_access;
    entry.installed_at = installed_at;
    entry.source = std::string(source_text);
    // With tools [a, b] in the manifest and stored choices for a and c, the choice for c goes and
    // the one for a stays.
    std::erase_if(entry.tools, [&](const auto& choice) {
      return std::ranges::find(manifest.tools, choice.first) == manifest.tools.end();
    });
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return InstallOutcome{manifest.id, manifest.version, path_text(dest), std::move(previous_version)};
}

}  // namespace

quarn_core::Result<InstallOutcome> install_from(const PluginPaths& paths, const fs::path& source,
                                                const manifest::Manifest& manifest,
                                                std::string_view source_text,
                                                const FileMoves& moves) {
  quarn_core::assert_not_on_loop("plugin install");
  if (auto fresh = refuse_installed_source(paths, source, manifest.id); !fresh)
    return std::unexpected(std::move(fresh.error()));

  std::error_code ec;
  const fs::path stage = staging_dir(paths.plugins_dir, "install-" + manifest.id, *paths.clock);
  // Listing comes before the stage is created, so a source that is too large or holds a symbolic
  // link is refused without leaving a folder behind.
  auto listing = list_files(source);
  if (!listing) return std::unexpected(std::move(listing.error()));
  fs::create_directories(stage, ec);
  if (ec) return std::unexpected(quarn_core::os::error(ec.value()));
  // Nothing installed has moved yet, so removing the stage is the whole cleanup. Once place_stage
  // is called, its own handler takes over.
  const auto give_up = [&](Error error) -> std::unexpected<Error> {
    (void)moves.remove_all(stage);
    return std::unexpected(std::move(error));
  };
  for (const fs::path& rel : listing->files) {
    const fs::path to = stage / rel;
    // The list names files only, so their folders are made on the way; an empty source folder does
    // not reach the copy.
    fs::create_directories(to.parent_path(), ec);
    if (ec) return give_up(quarn_core::os::error(ec.value()));
    fs::copy_file(source / rel, to, fs::copy_options::none, ec);
    if (ec)
      return give_up(quarn_core::os::error(ec.value())
                         .context(fmt::format(fmt::runtime(kCopyFailed), path_text(rel))));
  }
  return place_stage(paths, stage, manifest, source_text, moves);
}

quarn_core::Result<InstallOutcome> install_stage(const PluginPaths& paths, const fs::path& stage,
                                                 const manifest::Manifest& manifest,
                                                 std::string_view source_text,
                                                 const FileMoves& moves) {
  quarn_core::assert_not_on_loop("plugin install");
  return place_stage(paths, stage, manifest, source_text, moves);
}

quarn_core::Result<RollbackOutcome> rollback(const PluginPaths& paths, std::string_view id,
                                             const FileMoves& moves) {
  quarn_core::assert_not_on_loop("plugin rollback");
  if (!id_fits_path(id)) return std::unexpected(not_installed(id));
  const fs::path cur = paths.plugins_dir / std::string(id);
  const fs::path prev = paths.plugins_dir / ".prev" / std::string(id);
  std::error_code ec;
  // All refusals happen before the first move. A missing previous version is reported ahead of a
  // missing installed copy.
  if (!fs::is_regular_file(prev / "plugin.json", ec))
    return std::unexpected(
        Error(ErrorKind::not_found, fmt::format(fmt::runtime(kNoPreviousVersion), id)));
  if (!is_folder(cur)) return std::unexpected(not_installed(id));

  // Both versions are read while the folders still have their old places. Going from 1.2.0 back to
  // 1.1.0 gives those two in that order.
  RollbackOutcome out{manifest_version(cur / "plugin.json").value_or(""), prev_version(paths, id)};
  const fs::path tmp = staging_dir(paths.plugins_dir, "rollback-" + std::string(id), *paths.clock);
  fs::path old_state = tmp;
  // A sibling of tmp, not a folder in it, because tmp itself becomes the previous version at the
  // end.
  old_state += "-state";

  MoveJournal journal(moves);
  // Unlike an install, nothing is deleted here: the working folders hold real plugin copies, and
  // the undo moves carry them home.
  const auto give_up = [&](Error error) { return std::unexpected(journal.undo(std::move(error))); };
  if (auto moved = journal.move(cur, tmp); !moved) return give_up(std::move(moved.error()));
  if (auto moved = journal.move(prev, cur); !moved) return give_up(std::move(moved.error()));
  // The formerly installed copy now stands at tmp, so its live data is looked for there.
  if (is_folder(tmp / "state")) {
    // A state folder the previous version brought along is set aside, not
    // deleted, until the rollback is through.
    if (exists_no_follow(cur / "state")) {
      if (auto moved = journal.move(cur / "state", old_state); !moved)
        return give_up(std::move(moved.error()));
    }
    if (auto moved = journal.move(tmp / "state", cur / "state"); !moved)
      return give_up(std::move(moved.error()));
  } else {
    fs::create_directories(cur / "state", ec);
    if (ec) return give_up(quarn_core::os::error(ec.value()));
  }
  // Works only after prev was moved to cur, which freed the name. By now tmp has given up its
  // state folder.
  if (auto moved = journal.move(tmp, prev); !moved) return give_up(std::move(moved.error()));
  // Deleted only after the last move that could still need it for an undo; a failed removal does
  // not change the result.
  if (exists_no_follow(old_state)) (void)moves.remove_all(old_state);
  return out;
}

quarn_core::Result<fs::path> uninstall(const PluginPaths& paths, std::string_view id,
                                       const FileMoves& moves) {
  quarn_core::assert_not_on_loop("plugin uninstall");
  if (!id_fits_path(id)) return std::unexpected(not_installed(id));
  const fs::path cur = paths.plugins_dir / std::string(id);
  const fs::path prev = paths.plugins_dir / ".prev" / std::string(id);
  if (!is_folder(cur)) return std::unexpected(not_installed(id));

  const std::string base = fmt::format("{}-{}", id, trash_time(*paths.clock));
  fs::path trash = paths.plugins_dir / ".trash" / base;
  // Links count as taken names too. If "x-20250304-050607" exists, the next tries are that name
  // with "-1", then "-2".
  for (int n = 1; exists_no_follow(trash); ++n)
    trash = paths.plugins_dir / ".trash" / fmt::format("{}-{}", base, n);

  MoveJournal journal(moves);
  // The move creates the trash folder as the parent of its target. The state folder goes along
  // inside the copy, so the plugin's data ends up in the trash as well.
  if (auto moved = journal.move(cur, trash / "current"); !moved)
    return std::unexpected(std::move(moved.error()));
  if (exists_no_follow(prev)) {
    if (auto moved = journal.move(prev, trash / "prev"); !moved) {
      Error error = journal.undo(std::move(moved.error()));
      std::error_code ec;
      // Uses remove, not remove_all, so a folder that still holds something is left alone.
      if (!journal.undo_failed()) fs::remove(trash, ec);  // empty again
      return std::unexpected(std::move(error));
    }
  }
  const std::string key(id);
  // Comes last: if saving fails the plugin is already in the trash, and the caller gets the error
  // instead of the trash path.
  auto saved = update_settings(paths, [&](Settings& settings) { settings.plugins.erase(key); });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return trash;
}

}  // namespace quarn_plugins::store
