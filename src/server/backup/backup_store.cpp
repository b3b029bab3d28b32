#include "server/backup/backup_store.hpp"

#include "core/fs/file_identity.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "core/rfc3339.hpp"
#include "server/backup/backup_settings.hpp"
#include "server/backup/log_target.hpp"
#include "server/backup/pack_cache.hpp"
#include "server/backup/package_reader.hpp"
#include "server/backup/package_writer.hpp"
#include "server/backup/project_file_set.hpp"
#include "server/backup/sequence.hpp"
#include "server/error_text.hpp"
#include "server/logging/init.hpp"
#include "server/os/os_error.hpp"
#include "server/text/path_text.hpp"

namespace halvane::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kKeepOtherKinds = 10;
constexpr std::int64_t kDeleteBackupDays = 30;

bool same_wall_time(const quarn_core::LocalTime& t, const struct tm& tm) {
  return tm.tm_year + 1900 == t.year && tm.tm_mon + 1 == t.month && tm.tm_mday == t.day &&
         tm.tm_hour == t.hour && tm.tm_min == t.minute && tm.tm_sec == t.second;
}

// The wall time read as if it were UTC.
time_t wall_as_utc(const quarn_core::LocalTime& t) {
  struct tm wall {};
  wall.tm_year = t.year - 1900;
  wall.tm_mon = t.month - 1;
  wall.tm_mday = t.day;
  wall.tm_hour = t.hour;
  wall.tm_min = t.minute;
  wall.tm_sec = t.second;
  return timegm(&wall);
}

// The wall time in the process's time zone as RFC 3339, or empty when the
// zone skips it or passes it twice. The offsets in force a day before and a
// day after are the only candidates (zones change at most once a day); each
// gives an instant, which counts when it shows that wall time again.
// localtime_r, unlike mktime, does not reread the zone on every call.
std::string local_rfc3339(const quarn_core::LocalTime& t) {
  constexpr time_t kDay = 86'400;
  const time_t as_utc = wall_as_utc(t);
  std::optional<time_t> instant;
  long offset = 0;
  for (const time_t probe : {as_utc - kDay, as_utc + kDay}) {
    struct tm around {};
    if (localtime_r(&probe, &around) == nullptr) continue;
    const time_t at = as_utc - around.tm_gmtoff;
    struct tm back {};
    if (localtime_r(&at, &back) == nullptr || !same_wall_time(t, back)) continue;
    if (instant && *instant != at) return {};
    instant = at;
    offset = back.tm_gmtoff;
  }
  if (!instant) return {};
  quarn_core::LocalTime local = t;
  local.utc_offset_sec = offset;
  return quarn_core::rfc3339_text(local, 0);
}

bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Moves `from` onto `to` only when nothing has that name: 0, or the errno
// (EEXIST when the name is taken).
int move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// The first name from `counter` on whose status cannot be read; each
// candidate from a fresh reading of the clock.
std::string free_name(const fs::path& folder, BackupKind kind, const quarn_core::Clock& clock,
                      std::uint32_t& counter) {
  std::string name = counter == 1 ? backup_file_name(kind, clock)
                                  : counted_backup_name(backup_file_name(kind, clock), counter);
  while (entry_exists(folder / name)) {
    ++counter;
    name = counted_backup_name(backup_file_name(kind, clock), counter);
  }
  return name;
}

// The newest `auto` backup holds the same project files, by digest.
bool same_as_last_auto(DeletedScreenCache& deleted, const fs::path& folder,
                       const std::map<std::string_view, std::string_view, std::less<>>& files) {
  const auto listed = list_backups(deleted, folder);
  const auto last = std::find_if(listed.begin(), listed.end(),
                                 [](const BackupEntry& e) { return e.kind == BackupKind::auto_; });
  if (last == listed.end()) return false;
  const auto manifest = read_manifest(folder / last->name);
  if (!manifest) return false;
  std::map<std::string_view, std::string_view, std::less<>> digests;
  for (const ManifestFile& f : manifest->files) {
    std::string_view path = f.path;
    if (!path.starts_with("project/")) continue;
    path.remove_prefix(std::string_view("project/").size());
    digests.insert_or_assign(path, f.sha256);
  }
  if (digests.size() != files.size()) return false;
  return std::all_of(files.begin(), files.end(), [&](const auto& file) {
    const auto d = digests.find(file.first);
    return d != digests.end() && d->second == file.second;
  });
}

// Seconds of a wall time counted as if it were UTC: enough to compare two
// wall times of one zone to the day.
std::int64_t wall_seconds(const quarn_core::LocalTime& t) {
  return static_cast<std::int64_t>(wall_as_utc(t));
}

void remove_backup(const fs::path& folder, const BackupEntry& e) {
  // unlink, not remove: a folder under a backup's name is left alone.
  if (::unlink((folder / e.name).c_str()) != 0)
    logging::logger(kLogTarget).warn("清理旧备份 {} 失败：{}", e.name, os::error_text(errno));
}

// The newest `keep` backups of `kind` stay. Of the manual kind, only those a
// person made count: a package made before a screen delete is the one copy
// of that screen, so it stays for its own window whatever else is made.
void prune(DeletedScreenCache& deleted, const fs::path& folder, BackupKind kind,
           std::uint32_t keep, const quarn_core::Clock& clock) {
  const std::int64_t now = wall_seconds(clock.local_now());
  std::uint32_t kept = 0;
  for (const BackupEntry& e : list_backups(deleted, folder)) {
    if (e.kind != kind) continue;
    if (kind == BackupKind::manual && e.deleted_screen) {
      if (now - wall_seconds(e.at) > kDeleteBackupDays * 86'400) remove_backup(folder, e);
      continue;
    }
    if (kept < keep) {
      ++kept;
      continue;
    }
    remove_backup(folder, e);
  }
}

}  // namespace

std::optional<BackupEntry> walk_dir_entries(BackupDirReader& reader) {
  auto e = reader.next();
  if (!e) return std::nullopt;
  return BackupEntry{.summary = std::nullopt,
                     .name = std::move(e->name),
                     .created_at = local_rfc3339(e->at),
                     .kind_label = std::string(e->label),
                     .size = e->size,
                     .kind = e->kind,
                     .at = e->at,
                     .counter = e->counter,
                     .deleted_screen = std::nullopt};
}

std::vector<BackupEntry> list_backups(DeletedScreenCache& deleted, const fs::path& folder) {
  std::vector<BackupEntry> out;
  auto reader = BackupDirReader::open(folder);
  if (!reader) return out;
  while (auto e = walk_dir_entries(*reader)) {
    if (e->kind == BackupKind::manual) e->deleted_screen = deleted.screen_of(folder, e->name);
    out.push_back(std::move(*e));
  }
  std::stable_sort(out.begin(), out.end(), [](const BackupEntry& a, const BackupEntry& b) {
    if (a.at != b.at) return a.at > b.at;
    return a.counter > b.counter;
  });
  return out;
}

void DeletedScreenCache::remember(const fs::path& package, std::optional<DeletedScreen> screen) {
  const auto identity = quarn_core::fs::identity_of(package);
  if (!identity) return;
  const std::lock_guard lock(mutex_);
  by_path_.insert_or_assign(package.native(), KnownPackage{*identity, std::move(screen)});
}

std::optional<DeletedScreen> DeletedScreenCache::screen_of(const fs::path& folder,
                                                           std::string_view name) {
  const fs::path package = folder / name;
  if (const auto identity = quarn_core::fs::identity_of(package)) {
    const std::lock_guard lock(mutex_);
    if (const auto found = by_path_.find(package.native());
        found != by_path_.end() && found->second.identity == *identity)
      return found->second.screen;
  }
  // An unreadable manifest counts as a person's backup, as every manual
  // package did before deletes were told apart; it is not remembered, so a
  // package still being copied in is read again later.
  auto manifest = read_manifest(package);
  if (!manifest) return std::nullopt;
  remember(package, manifest->deleted_screen);
  return manifest->deleted_screen;
}

quarn_core::Result<BackupOutcome> make_backup(BackupCaches& caches, const fs::path& data_dir,
                                              BackupKind kind, const quarn_core::Clock& clock) {
  return make_backup(caches, data_dir, kind, std::nullopt, clock);
}

quarn_core::Result<BackupOutcome> make_backup(BackupCaches& caches, const fs::path& data_dir,
                                              BackupKind kind,
                                              const std::optional<DeletedScreen>& deleted_screen,
                                              const quarn_core::Clock& clock) {
  const BackupSettings settings = load_settings(data_dir);
  const fs::path folder = backup_folder(data_dir, settings);

  // Unchanged files are copied from the last package made through `caches`,
  // as stored there; when that copy fails, everything is read and packed again.
  auto plan = caches.packs.plan(data_dir, clock, true);
  if (!plan) return std::unexpected(std::move(plan.error()));
  BackupOutcome outcome{.file = std::nullopt,
                        .summary = plan->summary,
                        .unchanged = false,
                        .copied_entries = plan->copied};

  if (kind == BackupKind::auto_ && same_as_last_auto(caches.deleted_screens, folder, plan->digests())) {
    outcome.unchanged = true;
    return outcome;
  }

  std::uint32_t counter = 1;
  std::string name = free_name(folder, kind, clock, counter);
  // Written under a name of its own and moved onto the backup's name only
  // when that is still free: another backup may take it meanwhile.
  const fs::path pending =
      folder / fmt::format(".{}.{}-{}.pending", name, ::getpid(), next_sequence_number());
  PackageWriteHooks hooks;
  hooks.clock = &clock;
  auto written = write_packed_files(pending, kind, plan->packed_files(), outcome.summary,
                                    deleted_screen, plan->earlier, hooks);
  if (!written && plan->copied > 0) {
    logging::logger(kLogTarget)
        .warn("从 {} 复制未改动的文件失败，改为重新打包：{}", text::path_text(*plan->earlier),
              written.error().joined());
    plan = caches.packs.plan(data_dir, clock, false);
    if (!plan) return std::unexpected(std::move(plan.error()));
    outcome.summary = plan->summary;
    outcome.copied_entries = 0;
    written = write_packed_files(pending, kind, plan->packed_files(), outcome.summary,
                                 deleted_screen, std::nullopt, hooks);
  }
  if (!written) return std::unexpected(std::move(written.error()));
  for (;;) {
    const int moved = move_no_replace(pending, folder / name);
    if (moved == 0) break;
    if (moved != EEXIST) {
      ::unlink(pending.c_str());
      return std::unexpected(
          save_failed_context(std::unexpected(os::error(moved)), folder / name).error());
    }
    ++counter;
    name = free_name(folder, kind, clock, counter);
  }

  caches.deleted_screens.remember(folder / name, deleted_screen);
  caches.packs.remember(data_dir, std::move(*plan), folder / name, written->indices);
  prune(caches.deleted_screens, folder, kind,
        kind == BackupKind::auto_ ? std::max<std::uint32_t>(settings.keep, 1) : kKeepOtherKinds,
        clock);
  outcome.file = std::move(name);
  return outcome;
}

}  // namespace halvane::backup
