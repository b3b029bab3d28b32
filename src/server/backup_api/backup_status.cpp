/*
 * Gathers the state of the backups in one blocking pass and writes it out as JSON by hand.
 * backup_status works out the caller's two flags from the request, then runs status_task on a
 * worker, which fills a BackupStatus from the settings, the backup folder and the disk.
 * write_reply_body turns that into nested objects through the small writers above it, which share
 * one Emitter and depend on the order of calls: a key, then exactly one value.
 */
#include "server/backup_api/backup_status.hpp"

#include <utility>

#include "core/async/run_blocking.hpp"
#include "core/backup/kind_label.hpp"
#include "core/record/words.hpp"
#include "server/app_state.hpp"
#include "server/backup/package_reader.hpp"
#include "server/backup/storage_usage.hpp"
#include "server/http/error_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/peer/local_request.hpp"
#include "server/text/path_text.hpp"

namespace halvane::backup_api {
namespace fs = std::filesystem;
using quarn_core::json::Emitter;

namespace {

// Writes the key even without a value, so the reply has the same members whether or not a value is
// known.
template <class T>
void optional_member(Emitter& e, std::string_view key, const std::optional<T>& v) {
  e.key(key);
  if (v)
    e.value(*v);
  else
    e.null();
}

void write_last(Emitter& e, const backup::LastRun& last) {
  e.begin_object();
  e.member("at", last.at);
  e.member("attempts", last.attempts);
  optional_member(e, "file", last.file);
  optional_member(e, "last_auto_ok_date", last.last_auto_ok_date);
  e.member("message", last.message);
  e.member("ok", last.ok);
  e.end_object();
}

// The order of the calls is the order of the keys, so a new member goes where its name sorts, as
// `last` does between `keep` and `time`.
void write_settings(Emitter& e, const backup::BackupSettings& s) {
  e.begin_object();
  optional_member(e, "dir", s.dir);
  e.member("enabled", s.enabled);
  e.member("keep", s.keep);
  e.key("last");
  if (s.last)
    write_last(e, *s.last);
  else
    e.null();
  e.member("time", s.time);
  e.end_object();
}

void write_summary(Emitter& e, const backup::ProjectSummary& s) {
  e.begin_object();
  e.member("alarm_rules", s.alarm_rules);
  e.member("equipments", s.equipments);
  e.member("history_groups", s.history_groups);
  e.member("screens", s.screens);
  e.member("shifts", s.shifts);
  e.member("tags", s.tags);
  e.end_object();
}

void write_snapshot(Emitter& e, const backup::BackupEntry& entry) {
  e.begin_object();
  e.member("created_at", entry.created_at);
  // The kind goes out twice: as its record word and as the label the backup log uses too.
  e.member("kind", quarn_core::record::word_of(entry.kind));
  e.member("kind_label", quarn_core::backup::kind_label(entry.kind));
  e.member("name", entry.name);
  e.member("size", entry.size);
  e.key("summary");
  if (entry.summary)
    write_summary(e, *entry.summary);
  else
    e.null();
  e.end_object();
}

void write_storage(Emitter& e, const StorageUsage& s) {
  e.begin_object();
  e.member("alarms_bytes", s.alarms_bytes);
  e.member("backups_bytes", s.backups_bytes);
  optional_member(e, "disk_free_bytes", s.disk_free_bytes);
  optional_member(e, "disk_total_bytes", s.disk_total_bytes);
  e.member("history_bytes", s.history_bytes);
  e.member("logs_bytes", s.logs_bytes);
  e.member("oee_bytes", s.oee_bytes);
  e.end_object();
}

}  // namespace

BackupStatus status_task(const fs::path& data_dir, backup::DeletedScreenCache& deleted, bool local,
                         bool import_local) {
  BackupStatus status;
  status.local = local;
  status.import_local = import_local;
  status.settings = backup::load_settings(data_dir);
  // Must follow load_settings: it tests whether a folder is stored, before backup_folder settles
  // the one in use.
  status.default_dir = !status.settings.dir.has_value();
  const fs::path folder = backup::backup_folder(data_dir, status.settings);
  status.backup_dir = text::path_text(folder);

  status.snapshots = backup::list_backups(deleted, folder);
  // By reference, as the summary is filled in place. A manifest that cannot be read leaves the
  // entry listed with the summary it had.
  for (auto& entry : status.snapshots) {
    if (auto manifest = backup::read_manifest(folder / entry.name); manifest)
      entry.summary = manifest->summary;
  }

  StorageUsage& storage = status.storage;
  // Without an answer both figures stay unset and go out as null, not as 0.
  if (const auto disk = backup::disk_space(data_dir)) {
    storage.disk_free_bytes = disk->free_bytes;
    storage.disk_total_bytes = disk->total_bytes;
  }
  const fs::path data = data_dir / "data";
  storage.history_bytes = backup::dir_size(data / "history");
  // The prefix also takes in SQLite's companions, such as alarms.sqlite-wal, which can hold recent
  // writes.
  storage.alarms_bytes = backup::dir_size_with_prefix(data, "alarms.sqlite");
  storage.oee_bytes = backup::dir_size_with_prefix(data, "oee.sqlite");
  storage.logs_bytes = backup::dir_size(data_dir / "logs");
  // Listed again: a backup finished meanwhile counts here.
  for (const auto& entry : backup::list_backups(deleted, folder))
    storage.backups_bytes += entry.size;
  return status;
}

quarn_core::Status write_reply_body(Emitter& e, const BackupStatus& status) {
  e.begin_object();
  e.member("backup_dir", status.backup_dir);
  e.member("default_dir", status.default_dir);
  e.member("import_local", status.import_local);
  e.member("local", status.local);
  e.key("settings");
  write_settings(e, status.settings);
  e.key("snapshots");
  e.begin_array();
  for (const auto& entry : status.snapshots) write_snapshot(e, entry);
  e.end_array();
  e.key("storage");
  write_storage(e, status.storage);
  e.end_object();
  return {};
}

quarn_core::Async<http::Response> backup_status(const AppState& state, http::Request& request) {
  // A refusal only lowers the flag; its wording is for other endpoints.
  const bool local = peer::local_manage_check(state.run_mode, request.headers()).has_value();
  // Taken from the headers alone, while `local` also depends on the run mode.
  const bool import_local = peer::is_local_request(request.headers());
  auto status = co_await quarn_core::run_guarded(
      "读取备份状态失败",
      [&state, local, import_local] {
        return status_task(state.data_dir, state.backup_caches->deleted_screens, local, import_local);
      });
  // status_task returns no error of its own, so a failure here comes from run_guarded.
  if (!status) co_return http::error_reply(status.error());
  co_return http::typed_reply(*status);
}

}  // namespace halvane::backup_api
