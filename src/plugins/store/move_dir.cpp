/*
 * Moves a folder by a single rename that refuses an existing target, and copies then removes when
 * source and target are on different file systems. The rename and the removal come in through
 * FileMoves, while the copy is done directly with the filesystem library. Errors reach the caller
 * as values, with an occupied target reported as a conflict.
 */
#include "plugins/store/move_dir.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <fmt/format.h>

#include <cerrno>

#include "core/async/loop_thread.hpp"
#include "core/os/os_error.hpp"
#include "core/text/path_text.hpp"

namespace quarn_plugins::store {

namespace {

namespace fs = std::filesystem;

int rename_no_replace(const fs::path& from, const fs::path& to) {
  // The kernel checks for the target and renames in one step, so a folder that appears in between
  // is not overwritten. The errno value is returned because move_dir chooses its next step by it.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

std::error_code remove_tree(const fs::path& path) {
  std::error_code ec;
  // A path that does not exist is no error for this call.
  fs::remove_all(path, ec);
  return ec;
}

quarn_core::Error target_exists(const fs::path& to) {
  return quarn_core::Error(quarn_core::ErrorKind::conflict,
                           fmt::format(fmt::runtime(kTargetExists), quarn_core::text::path_text(to)));
}

}  // namespace

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  // Only a clear "not found" counts as absent. When the status cannot be read for another reason
  // the answer is true, so callers treat the name as taken.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

const FileMoves& system_moves() {
  // Built on first use and kept until the program ends, so references to it may be stored.
  static const FileMoves moves{rename_no_replace, remove_tree};
  return moves;
}

quarn_core::Status copy_dir_all(const fs::path& from, const fs::path& to) {
  quarn_core::assert_not_on_loop("directory copy");
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(quarn_core::os::error(ec.value()));
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(quarn_core::os::error(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    // Looks at the entry itself, not at what a link points to; otherwise a link to a folder would
    // be descended into.
    const fs::file_status st = fs::symlink_status(source, ec);
    if (ec) return std::unexpected(quarn_core::os::error(ec.value()));
    switch (st.type()) {
      case fs::file_type::regular:
        // copy_file gives the new file the source's permission bits.
        fs::copy_file(source, target, fs::copy_options::none, ec);
        break;
      case fs::file_type::directory:
        if (auto copied = copy_dir_all(source, target); !copied) return copied;
        break;
      case fs::file_type::symlink: {
        // A plugin's own data may hold links; they move as links, unresolved.
        const fs::path link = fs::read_symlink(source, ec);
        if (!ec) fs::create_symlink(link, target, ec);
        break;
      }
      default:
        break;
    }
    // One check for the copy and link cases above, which leave their outcome in ec.
    if (ec) return std::unexpected(quarn_core::os::error(ec.value()));
  }
  // A failed step of the iterator turns it into the end iterator, which ends the loop; without
  // this check a partly read folder would pass as fully copied.
  if (ec) return std::unexpected(quarn_core::os::error(ec.value()));
  return {};
}

quarn_core::Status move_dir(const fs::path& from, const fs::path& to, const FileMoves& moves) {
  quarn_core::assert_not_on_loop("folder move");
  // The rename refuses an existing target too; asking first keeps a copy
  // fallback from merging into one.
  if (exists_no_follow(to)) return std::unexpected(target_exists(to));
  std::error_code ec;
  if (to.has_parent_path()) {
    // Lets callers name targets below folders such as .trash or .prev that may not exist yet.
    fs::create_directories(to.parent_path(), ec);
    if (ec) return std::unexpected(quarn_core::os::error(ec.value()));
  }
  const int err = moves.rename(from, to);
  if (err == 0) return {};
  // Covers a target that appeared after the check above.
  if (err == EEXIST || err == ENOTEMPTY) return std::unexpected(target_exists(to));
  if (err != EXDEV) return std::unexpected(quarn_core::os::error(err));

  // Reached only for EXDEV. The source stays untouched until the copy has succeeded, so a failed
  // copy loses nothing and only the partial target is removed.
  if (auto copied = copy_dir_all(from, to); !copied) {
    (void)moves.remove_all(to);
    return copied;
  }
  // The copy is complete; a removal that fails leaves both and says so.
  if (const std::error_code removed = moves.remove_all(from); removed)
    return std::unexpected(quarn_core::os::error(removed.value()));
  return {};
}

}  // namespace quarn_plugins::store
