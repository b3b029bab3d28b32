/*
 * Replaces a project's files with those of a prechecked package, keeping a way back. The import
 * takes the pending entry, holds the current files in memory, makes a backup and only then writes.
 * Writing compares the wanted set with what is on disk and commits the differences together; the
 * same routine, given the earlier files, undoes a failed import. Screen summaries are told
 * whenever a screen file was among the changes.
 */
#include "server/backup/import_task.hpp"

#include <fmt/format.h>

#include <iterator>
#include <utility>
#include <vector>

#include "server/backup/as_refusal.hpp"
#include "server/backup/backup_store.hpp"
#include "server/backup/log_target.hpp"
#include "server/backup/package_paths.hpp"
#include "server/logging/init.hpp"
#include "server/project/project_commit.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "server/text/path_text.hpp"

namespace halvane::backup {

namespace {

namespace fs = std::filesystem;
using quarn_core::Error;
using quarn_core::ErrorKind;
using quarn_core::fs::CommitFailure;
using quarn_core::fs::CommitHooks;
using quarn_core::fs::FileChange;

// Compares the two paths part by part, so "a//b" and "a/b/" name one folder.
bool same_dir(const fs::path& a, const fs::path& b) {
  // Empty parts, such as the one a trailing slash leaves, are dropped before comparing. The
  // comparison is by text: links are not followed, and "a/./b" differs from "a/b".
  auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p)
      if (!part.empty()) out.push_back(part);
    return out;
  };
  return parts(a) == parts(b);
}

// Keys come from the reader or read_project_files, which give only project
// files; they are checked again before they become paths all the same.
quarn_core::Result<fs::path> path_of(const fs::path& project, std::string_view key) {
  // write_set uses this purely as a gate: the built path is dropped, and the commit receives the
  // key itself.
  if (!is_project_file(key))
    return quarn_core::fail(ErrorKind::invalid_input, fmt::format("不是工程文件：{}", key));
  return project / fs::path(std::string(key));
}

constexpr std::string_view kScreensPrefix = "screens/";

bool is_screen(std::string_view key) { return key.starts_with(kScreensPrefix); }

// The commit's failure in the import's words, naming the file or folder.
Error failed_write(const CommitFailure& failure, const ProjectFiles& files,
                   const std::vector<FileChange>& changes, const fs::path& project) {
  using quarn_core::fs::CommitFault;
  // Reads `failure.index`, so it may be called only after the check below has shown that the index
  // is set.
  const auto target = [&] { return project / fs::path(changes[*failure.index].path); };
  Error cause = failure.cause;
  // The order of the tests matters: a folder fault is named by its own path, and a failure tied to
  // no single change is put down to the journal.
  if (failure.fault == CommitFault::folder)
    return std::move(cause).context(
        fmt::format("创建目录失败：{}", text::path_text(failure.path)));
  if (!failure.index) return std::move(cause).context(
      fmt::format("写入 {} 失败", text::path_text(project / quarn_core::fs::kCommitJournal)));
  // A changed path that the wanted set lacks can only have been a deletion, which picks the
  // wording.
  if (!files.contains(changes[*failure.index].path))
    return std::move(cause).context(fmt::format("删除 {} 失败", text::path_text(target())));
  return std::move(cause).context(fmt::format("写入 {} 失败", text::path_text(target())));
}

// Works out the smallest change. With a, b and c on disk and a set holding the same a, another b
// and a new d, it writes b and d and deletes c. One bad key returns before the commit, so nothing
// is written.
quarn_core::Status write_set(const fs::path& data_dir, const ProjectFiles& files,
                             const CommitHooks& hooks, bool& screens_touched) {
  // A change a stop left half made is settled before the project is read.
  if (auto settled = project::settle_project_commit(data_dir); !settled) return settled;
  auto current = read_project_files(data_dir);
  if (!current) return std::unexpected(std::move(current.error()));
  const fs::path project = data_dir / "project";

  std::vector<FileChange> changes;
  for (const auto& [key, bytes] : files) {
    if (const auto now = current->find(key); now != current->end() && now->second == bytes)
      continue;
    if (auto path = path_of(project, key); !path) return std::unexpected(std::move(path.error()));
    // Set before the commit, so the caller sees it even when the commit fails.
    screens_touched = screens_touched || is_screen(key);
    changes.push_back({.path = key, .bytes = bytes});
  }
  for (const auto& [key, bytes] : *current) {
    if (files.contains(key)) continue;
    if (auto path = path_of(project, key); !path) return std::unexpected(std::move(path.error()));
    screens_touched = screens_touched || is_screen(key);
    // No bytes means delete the file.
    changes.push_back({.path = key, .bytes = std::nullopt});
  }
  if (auto done = project::commit_project_files(data_dir, changes, hooks); !done)
    return std::unexpected(failed_write(done.error(), files, changes, project));
  return {};
}

}  // namespace

quarn_core::Status write_project_files(const fs::path& data_dir, const ProjectFiles& files,
                                       project::ScreenSummaryCache& summaries,
                                       const CommitHooks& hooks) {
  bool screens_touched = false;
  auto done = write_set(data_dir, files, hooks, screens_touched);
  // The screen list and the health count must not outlive what was written.
  if (screens_touched) summaries.note_changed();
  // The failure is returned after the summaries were told, since a failed write may also have
  // involved screens.
  return done;
}

quarn_core::Result<ImportDone> import_task(const fs::path& data_dir, PendingImports& table,
                                           std::string_view token, const ImportKept& kept,
                                           const ImportHooks& hooks) {
  static const CommitHooks kNoHooks;
  const CommitHooks& commit = hooks.commit ? *hooks.commit : kNoHooks;
  const quarn_core::Clock& clock = hooks.clock ? *hooks.clock : quarn_core::system_clock();

  // Taking the entry removes it from the table, so every failure from here on, a wrong data
  // directory included, needs a new precheck.
  auto entry = table.take(token);
  if (!entry) return quarn_core::fail(ErrorKind::invalid_input, std::string(kPrecheckExpired));
  if (!same_dir(entry->data_dir, data_dir))
    return quarn_core::fail(ErrorKind::invalid_input, "预检编号不属于这个数据目录");

  // Kept in memory for two later uses: writing back after a failure, and finding the screens the
  // import removed.
  auto before = read_project_files(data_dir);
  if (!before) return std::unexpected(as_refusal(before.error()));

  // Must succeed before the first write, because it is what a person restores from when the
  // automatic write-back fails as well.
  auto backup = make_backup(kept.backups, data_dir, BackupKind::preimport, clock);
  if (!backup)
    return std::unexpected(as_refusal(backup.error()).context(
        "导入前备份当前工程失败，已中止导入，现有工程没有改动"));
  // Empty when the backup names no file.
  const std::string snapshot = backup->file.value_or("");

  if (auto written = write_project_files(data_dir, entry->files, kept.summaries, commit); !written) {
    const Error& failure = written.error();
    auto& log = logging::logger(kLogTarget);
    log.warn("导入写入失败，正在写回导入前内容：{}", failure.joined());
    // The write-back compares against the disk again, so it changes nothing if the failed commit
    // already left the old content in place. The error returned carries the first failure as its
    // cause; the second goes to the log.
    if (auto restored = write_project_files(data_dir, *before, kept.summaries, commit); !restored) {
      log.warn("写回导入前内容失败：{}（导入前快照：{}）", restored.error().joined(), snapshot);
      return std::unexpected(as_refusal(failure).context(
          fmt::format("导入失败，自动写回也失败了，请用备份 {} 手动还原", snapshot)));
    }
    return std::unexpected(as_refusal(failure).context("导入失败，已写回导入前的工程"));
  }

  // Validated leniently for the summary alone; the problems found are collected and dropped.
  std::vector<std::string> ignored;
  auto imported = validate_project_files(entry->files, false, ignored);
  if (!imported) return std::unexpected(as_refusal(imported.error()));
  logging::logger(kLogTarget).info("工程已从「{}」导入（导入前备份 {}）", entry->source, snapshot);
  std::vector<std::string> removed_screens;
  for (const auto& [key, bytes] : *before) {
    // Only screens the package lacks count; one with changed content is still there.
    if (!is_screen(key) || entry->files.contains(key)) continue;
    const std::string_view id = std::string_view(key).substr(kScreensPrefix.size());
    // "screens/main/screen.json" loses its 8-character prefix, and the part up to the next slash,
    // "main", is the id.
    removed_screens.emplace_back(id.substr(0, id.find('/')));
  }
  // `source` is moved out here, after the log line that still needed it.
  return ImportDone{
      .outcome = ImportOutcome{.preimport_snapshot = snapshot,
                               .source = std::move(entry->source),
                               .summary = project_summary(*imported)},
      .collect = entry->collect.value_or(quarn_collect::realtime::CollectConfig{}),
      .removed_screens = std::move(removed_screens),
  };
}

}  // namespace halvane::backup
