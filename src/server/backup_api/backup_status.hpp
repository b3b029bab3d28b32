#pragma once
// GET /api/backup/status: the settings with the last run, the stored backups
// with their content counts, and the disk use of the data directory's parts,
// in one reply for every caller; `local` and `import_local` tell the console
// what this caller may change. Nothing is cached: every request reads the
// disk afresh on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json/emitter.hpp"
#include "server/backup/backup_settings.hpp"
#include "server/backup/backup_store.hpp"
#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::backup_api {

struct StorageUsage {
  std::uint64_t history_bytes = 0;
  std::uint64_t alarms_bytes = 0;
  std::uint64_t oee_bytes = 0;
  std::uint64_t logs_bytes = 0;
  std::uint64_t backups_bytes = 0;
  std::optional<std::uint64_t> disk_free_bytes{};
  std::optional<std::uint64_t> disk_total_bytes{};
};

struct BackupStatus {
  std::string backup_dir{};
  bool default_dir = true;  // no `dir` stored at all (a blank one is not the default)
  bool import_local = false;
  bool local = false;
  backup::BackupSettings settings{};
  std::vector<backup::BackupEntry> snapshots{};  // newest first, each with its manifest's summary
  StorageUsage storage{};
};

// Never fails: what cannot be read lowers the figures (see storage_usage.hpp).
// The manual packages' deleted screens are read through `deleted` (the state's).
[[nodiscard]] BackupStatus status_task(const std::filesystem::path& data_dir,
                                       backup::DeletedScreenCache& deleted, bool local,
                                       bool import_local);

// Keys in byte order at every depth; absent values are null.
quarn_core::Status write_reply_body(quarn_core::json::Emitter& e, const BackupStatus& status);

[[nodiscard]] quarn_core::Async<http::Response> backup_status(const AppState& state,
                                                              http::Request& request);

}  // namespace halvane::backup_api
