#pragma once
// Applying a prechecked package: its pending entry is taken (one use), the
// current project is kept as a "preimport" backup, the package's files are
// written in one commit, and on a failed write the previous content is
// written back.
// Blocking file work: the asynchronous apply runs it on the blocking pool
// while it holds the backup lock and the project lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/fs/file_commit.hpp"
#include "server/backup/manifest_parts.hpp"
#include "server/backup/pending_imports.hpp"
#include "server/backup/project_file_set.hpp"

namespace halvane::project {
class ScreenSummaryCache;
}  // namespace halvane::project

namespace halvane::backup {

struct BackupCaches;

inline constexpr std::string_view kPrecheckExpired = "预检已过期或不存在，请重新选择工程包";

// Makes `data_dir`'s project hold exactly `files` in one commit
// (project/project_commit.hpp): files with other content are written (their
// folders made first), files the set lacks deleted, in key order; equal files
// are left alone and folders never removed. A failure, or a kill, leaves the
// project as it was or as `files`; a change a stop left is settled first. A
// write that touched a screen is noted to `summaries`.
[[nodiscard]] quarn_core::Status write_project_files(
    const std::filesystem::path& data_dir, const ProjectFiles& files,
    project::ScreenSummaryCache& summaries, const quarn_core::fs::CommitHooks& hooks = {});

struct ImportOutcome {
  std::string preimport_snapshot;  // the backup's file name
  std::string source;
  ProjectSummary summary;          // of the imported set
};

// An import done, with the settings to put in force (the defaults when the
// package had none).
struct ImportDone {
  ImportOutcome outcome;
  quarn_collect::realtime::CollectConfig collect;
  std::vector<std::string> removed_screens;  // ids whose screen.json the import deleted
};

// What tests put in; the program passes none.
struct ImportHooks {
  const quarn_core::fs::CommitHooks* commit = nullptr;  // none when null
  const quarn_core::Clock* clock = nullptr;   // names the backup; the system clock when null
};

// What an import keeps current beside the files: the state's.
struct ImportKept {
  BackupCaches& backups;                  // the preimport backup's
  project::ScreenSummaryCache& summaries;  // told of the writes
};

// Takes the token's entry out of `table` (consumed whatever follows), makes the preimport
// backup (through `kept.backups`) and writes the set, writing the previous
// content back when that fails. Every failure is a refusal (invalid input)
// with its causes.
[[nodiscard]] quarn_core::Result<ImportDone> import_task(const std::filesystem::path& data_dir,
                                                         PendingImports& table,
                                                         std::string_view token,
                                                         const ImportKept& kept,
                                                         const ImportHooks& hooks = {});

}  // namespace halvane::backup
