/*
 * Builds a zip package of a project inside a temporary folder, with copies of its databases when
 * asked. An export first clears old leftovers, then reads and summarises the project files,
 * snapshots each listed database into a temporary file and hands those copies to the package
 * writer. The live databases are read by SQLite alone, so the writer sees files nobody else is
 * changing. Snapshots are deleted before the export returns, while the finished package passes to
 * the caller.
 */
#include "server/backup/export_package.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "core/async/loop_thread.hpp"
#include "core/backup/words.hpp"
#include "core/sqlite/connection.hpp"
#include "server/backup/project_file_set.hpp"
#include "server/backup/sequence.hpp"
#include "server/os/os_error.hpp"
#include "server/text/path_text.hpp"

namespace halvane::backup {
namespace {

namespace fs = std::filesystem;
namespace sqlite = quarn_core::sqlite;

// unique_ptr skips its deleter for a null pointer, so a failed opendir can be held in a DirHandle
// and tested afterwards.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The names directly in an open folder, "." and ".." left out; an entry the
// system cannot give ends the walk there.
std::vector<std::string> entry_names(DIR* dir) {
  std::vector<std::string> out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The name is copied because a later readdir may overwrite the entry it points into.
    out.emplace_back(name);
  }
  return out;
}

// Whole milliseconds, the fraction cut off: 12 s and 345,678,901 ns give 12,345.
std::int64_t mtime_ms(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// "<prefix><pid>-<n><suffix>" in `folder`, with a fresh sequence number.
fs::path temp_name(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
  // The process id keeps two processes apart and the sequence number keeps exports within one
  // process apart, so parallel exports can share the folder.
  return folder / fmt::format("{}{}-{}{}", prefix, ::getpid(), next_sequence_number(), suffix);
}

quarn_core::Status create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Only the error code is tested: create_directories also returns false when the folder already
  // exists, which is a success here.
  if (ec) return std::unexpected(os::error(ec.value()));
  return {};
}

// Results of unlink are ignored, so a listed copy that was never created does no harm.
void remove_all_of(const std::vector<PackageDataEntry>& snapshots) {
  for (const PackageDataEntry& s : snapshots) ::unlink(s.path.c_str());
}

// Entry name of a database below `data`: "data/" and its relative path, with
// forward slashes only.
std::string entry_name(const fs::path& data_root, const fs::path& file) {
  // The relative path is worked out from the text alone, without touching the disk:
  // "history/a.sqlite" below the root becomes "data/history/a.sqlite".
  std::string rel = file.lexically_relative(data_root).generic_string();
  std::ranges::replace(rel, '\\', '/');
  return "data/" + rel;
}

}  // namespace

fs::path export_temp_dir(const fs::path& data_dir) { return data_dir / kExportTempFolder; }

void sweep_export_leftovers(const fs::path& folder, const quarn_core::Clock& clock) {
  quarn_core::assert_not_on_loop("directory listing");
  const DirHandle dir(::opendir(folder.c_str()));
  // A folder that does not exist yet ends here too, which lets an export sweep before it creates
  // the folder.
  if (!dir) return;
  const std::int64_t now = clock.now_ms();
  constexpr std::int64_t kLimitMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(kExportLeftoverAge).count();
  // The names are collected before the first deletion, so removing entries cannot disturb the
  // directory walk.
  for (const std::string& name : entry_names(dir.get())) {
    struct stat st {};
    // Names are resolved against the open directory, so the check and the deletion act in the same
    // folder even if its path is renamed meanwhile.
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::int64_t age = now - mtime_ms(st);
    // An age of exactly 3,600,000 ms stays and one more millisecond goes; a future time gives a
    // negative age and stays.
    if (age <= kLimitMs) continue;  // recent, or stamped in the future
    // Removed as a file: a folder refuses, and stays.
    ::unlinkat(::dirfd(dir.get()), name.c_str(), 0);
  }
}

quarn_core::Result<std::vector<PackageDataEntry>> export_databases(const fs::path& data_dir) {
  quarn_core::assert_not_on_loop("directory listing");
  const fs::path data_root = data_dir / "data";
  std::vector<PackageDataEntry> out;
  for (const char* name : {"alarms.sqlite", "oee.sqlite"}) {
    const fs::path file = data_root / name;
    std::error_code ec;
    // With an error code passed, a missing or unreadable file simply answers false and is left
    // out.
    if (fs::is_regular_file(file, ec)) out.push_back({entry_name(data_root, file), file});
  }
  const fs::path history = data_root / "history";
  std::error_code ec;
  // A project without history is normal: the list found so far is the whole answer.
  if (!fs::is_directory(history, ec)) return out;
  const DirHandle dir(::opendir(history.c_str()));
  if (!dir) return std::unexpected(os::error(errno));
  std::vector<fs::path> days;
  for (const std::string& name : entry_names(dir.get())) {
    fs::path file = history / name;
    // The extension must match in full, so "a.sqlite-wal", whose extension is ".sqlite-wal", is
    // left out.
    if (file.extension() == ".sqlite") days.push_back(std::move(file));
  }
  // Directory order is arbitrary; sorting gives the package a stable entry order.
  std::ranges::sort(days);
  // Braced initialisers are evaluated left to right, so the entry name is built from `file` before
  // its path is moved away.
  for (fs::path& file : days) out.push_back({entry_name(data_root, file), std::move(file)});
  return out;
}

// VACUUM INTO writes the copy from a single read transaction, which is what makes it consistent.
// SQLite refuses a target that already exists with content, so `snapshot` has to be a fresh name.
quarn_core::Status snapshot_database(const fs::path& source, const fs::path& snapshot,
                                     std::chrono::milliseconds busy_timeout) {
  const std::string source_text = text::path_text(source);
  auto db = sqlite::Connection::open(source,
                                     sqlite::OpenFlags::read_write | sqlite::OpenFlags::no_mutex);
  if (!db) return std::unexpected(std::move(db.error()).context(fmt::format("打开 {} 失败", source_text)));
  // Set before the statement runs, since the wait applies to locks met from then on.
  if (auto set = db->busy_timeout(static_cast<int>(busy_timeout.count())); !set)
    return std::unexpected(std::move(set.error()));
  const auto failed = [&](quarn_core::Error cause) {
    return std::unexpected(
        std::move(cause).context(fmt::format("给 {} 做一致快照失败", source_text)));
  };
  auto stmt = db->prepare("VACUUM INTO ?1");
  if (!stmt) return failed(std::move(stmt.error()));
  // The path is bound as a parameter, so quotes in a folder name need no escaping.
  if (auto bound = stmt->bind(1, snapshot.string()); !bound) return failed(std::move(bound.error()));
  auto row = stmt->step();
  if (!row) return failed(std::move(row.error()));
  // The statement yields no rows, so a successful step reports false; a row is treated as a failed
  // copy.
  if (*row) return failed(quarn_core::Error("快照语句返回了结果行"));
  return {};
}

quarn_core::Result<fs::path> export_package(const fs::path& data_dir, bool with_data,
                                            const ExportOptions& options) {
  const quarn_core::Clock& clock = options.clock ? *options.clock : quarn_core::system_clock();
  const fs::path folder = export_temp_dir(data_dir);
  sweep_export_leftovers(folder, clock);
  if (auto made = create_folder(folder); !made) return std::unexpected(std::move(made.error()));

  auto files = read_project_files(data_dir);
  if (!files) return std::unexpected(std::move(files.error()));
  // Lenient: a package of what is there beats no package; broken files count nothing.
  std::vector<std::string> problems;
  auto validated = validate_project_files(*files, false, problems);
  if (!validated) return std::unexpected(std::move(validated.error()));
  // The summary is taken before any database is copied, so a project that cannot be read fails
  // with no snapshots to clear up.
  const ProjectSummary summary = project_summary(*validated);

  std::vector<PackageDataEntry> copies;
  if (with_data) {
    auto databases = export_databases(data_dir);
    if (!databases) return std::unexpected(std::move(databases.error()));
    // Does nothing while the folder is still there, and makes it again if it vanished since the
    // first call.
    if (auto made = create_folder(folder); !made) return std::unexpected(std::move(made.error()));
    for (const PackageDataEntry& db : *databases) {
      // The copy keeps the entry name of the original and changes only the path, so the package
      // shows "data/alarms.sqlite" and not the temporary name.
      PackageDataEntry copy{db.name, temp_name(folder, "db-", ".sqlite")};
      auto done = snapshot_database(db.path, copy.path, options.busy_timeout);
      // Recorded before the outcome is known: a failed copy may leave a file too.
      copies.push_back(std::move(copy));
      if (!done) {
        remove_all_of(copies);
        return std::unexpected(std::move(done.error()));
      }
    }
  }

  const fs::path target = temp_name(folder, "export-", ".quarn.zip");
  PackageWriteHooks hooks;
  hooks.clock = &clock;
  auto written = write_package(target, quarn_core::backup::BackupKind::export_, *files, summary,
                               copies, hooks);
  // Exports run on blocking-pool threads, which outlive OpenSSL's clean-up at
  // exit; the digests' per-thread state would be lost there, so free it now.
  OPENSSL_thread_stop();
  // Comes before the result is checked, so the copies go whether or not the package was written.
  remove_all_of(copies);
  if (!written) return std::unexpected(std::move(written.error()));
  return target;
}

}  // namespace halvane::backup
