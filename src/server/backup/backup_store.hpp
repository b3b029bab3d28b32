#pragma once
// The backup folder as a store of whole-project packages, one file per
// backup, named by the local time of making, the kind and a counter. The
// folder's names are the whole index; what is kept in memory only spares
// reading again (BackupCaches, one per application state). Blocking file
// work throughout: asynchronous callers run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/fs/file_identity.hpp"
#include "server/backup/backup_dir.hpp"
#include "server/backup/backup_name.hpp"
#include "server/backup/manifest.hpp"
#include "server/backup/manifest_parts.hpp"
#include "server/backup/pack_cache.hpp"

namespace halvane::backup {

struct BackupEntry {
  std::optional<ProjectSummary> summary{};  // never filled by a listing
  std::string name{};
  // The name's time as local RFC 3339 with the offset and no fraction; empty
  // when that local time does not exist or occurs twice.
  std::string created_at{};
  std::string kind_label{};
  std::uint64_t size = 0;  // of the entry itself, a link not followed
  BackupKind kind{};
  quarn_core::LocalTime at{};  // from the name
  std::uint32_t counter = 1;   // from the name
  // A manual package made before a screen delete: the screen it keeps.
  std::optional<DeletedScreen> deleted_screen{};
};

struct BackupOutcome {
  std::optional<std::string> file{};  // the new backup's file name; none when nothing was written
  ProjectSummary summary{};           // of the current project
  bool unchanged = false;             // an automatic backup skipped: nothing changed since the last
  // Entries copied as stored from the package of the backup before, their
  // files unchanged since (see pack_cache.hpp).
  std::size_t copied_entries = 0;
};

// What the manifests of the manual packages seen so far say of a deleted
// screen. A backup file is never rewritten under its name, so a manifest is
// read once per cache and file; the identity catches a file put back by hand
// under a name seen before. Threads: any.
class DeletedScreenCache {
 public:
  DeletedScreenCache() = default;
  DeletedScreenCache(const DeletedScreenCache&) = delete;
  DeletedScreenCache& operator=(const DeletedScreenCache&) = delete;

  // The screen the backup `name` in `folder` was made to keep before its
  // delete; nothing for any other backup and for one whose manifest cannot
  // be read (not remembered: a package still being copied in is read again).
  [[nodiscard]] std::optional<DeletedScreen> screen_of(const std::filesystem::path& folder,
                                                       std::string_view name);
  // What the package just written at `package` keeps.
  void remember(const std::filesystem::path& package, std::optional<DeletedScreen> screen);

 private:
  struct KnownPackage {
    quarn_core::fs::FileIdentity identity;
    std::optional<DeletedScreen> screen;
  };

  std::mutex mutex_;
  std::map<std::string, KnownPackage, std::less<>> by_path_;
};

// What the backups of one application state keep in memory between runs.
// Every entry point that makes or lists backups is handed the state's: the
// schedule, the console and the updater (run_backup), the screen delete's
// package, the import's preimport backup and the status listing. Two states
// over one folder keep their own; each then reads what the other's would
// have spared, and answers the same.
struct BackupCaches {
  PackCache packs;
  DeletedScreenCache deleted_screens;
};

// The next backup of the walk, as listed; nothing at the end.
[[nodiscard]] std::optional<BackupEntry> walk_dir_entries(BackupDirReader& reader);

// The backups in `folder`, newest first by the name's time, then by counter
// (highest first), each manual one with the screen it keeps when a delete
// made it (through `deleted`). Never fails: a folder that cannot be opened
// lists empty.
[[nodiscard]] std::vector<BackupEntry> list_backups(DeletedScreenCache& deleted,
                                                    const std::filesystem::path& folder);

// Makes one backup of the project below `data_dir` in the backup folder of
// its settings, then prunes the older backups of `kind` beyond what is kept
// (the `keep` setting for `auto`, at least 1; 10 for the others, delete
// backups apart, see below). An `auto`
// backup of a project that equals the newest `auto` backup is skipped.
// Project files that cannot be read or validated and a failed package write
// come back unchanged. A backup never replaces a file: a name taken while it
// was being written moves it on to the next counter. Callers that run other
// backups at the same time may call it without any lock. Unchanged files are
// copied from the package `caches` saw written last (see pack_cache.hpp).
[[nodiscard]] quarn_core::Result<BackupOutcome> make_backup(
    BackupCaches& caches, const std::filesystem::path& data_dir, BackupKind kind,
    const quarn_core::Clock& clock = quarn_core::system_clock());

// The same, naming in the manifest the screen a delete is about to remove
// (only with `manual`). Such a package is not one of the ten manual backups
// kept: it stays until it is more than 30 days old, and a person's manual
// backups are counted without it.
[[nodiscard]] quarn_core::Result<BackupOutcome> make_backup(
    BackupCaches& caches, const std::filesystem::path& data_dir, BackupKind kind,
    const std::optional<DeletedScreen>& deleted_screen,
    const quarn_core::Clock& clock = quarn_core::system_clock());

}  // namespace halvane::backup
