#pragma once
// Prechecking a project package before it replaces the project: the package
// is opened and checked, its files validated and compared with the current
// project, and the preview returned; the validated set waits in the pending
// imports under the preview's token for the apply. Nothing is written.
// Blocking (files, zip, hashing): asynchronous callers run it on the
// blocking pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "server/backup/package_reader.hpp"
#include "server/backup/pending_imports.hpp"
#include "server/backup/precheck_meta.hpp"

namespace halvane::backup {

// The program's own version, which a package of another is warned about.
inline constexpr std::string_view kPrecheckAppVersion = "0.2.0";

// What tests put in; the program passes none.
struct PrecheckHooks {
  const quarn_core::Clock* clock = nullptr;  // the system clock when null
  PackageLimits limits{};
};

// Prechecks the package held in `bytes` and keeps it in `table` under the
// token it answers. `keep_comm` keeps this machine's collect.json in place of
// the package's and warns of tags on channels this machine lacks. Every
// failure is a refusal (invalid input) with its causes.
[[nodiscard]] quarn_core::Result<BackupMeta> precheck_upload(const std::filesystem::path& data_dir,
                                                             PendingImports& table,
                                                             std::string_view bytes,
                                                             std::string source, bool keep_comm,
                                                             const PrecheckHooks& hooks = {});

// The same for a package file open for reading (read in place, then closed),
// without `keep_comm`.
[[nodiscard]] quarn_core::Result<BackupMeta> precheck_file(const std::filesystem::path& data_dir,
                                                           PendingImports& table, int fd,
                                                           std::string source,
                                                           const PrecheckHooks& hooks = {});

// A stored backup of the backup folder by its file name, labelled "备份 {}".
// The name must be a backup file name with no path in it.
[[nodiscard]] quarn_core::Result<BackupMeta> precheck_snapshot(
    const std::filesystem::path& data_dir, PendingImports& table, std::string_view name,
    const PrecheckHooks& hooks = {});

// 24 lower-case hex digits, from the process id, the sequence number and
// two readings of `clock`.
[[nodiscard]] std::string new_precheck_token(const quarn_core::Clock& clock = quarn_core::system_clock());

// "sim", "" and 2000 without settings.
[[nodiscard]] CollectSummary comm_summary(
    const std::optional<quarn_collect::realtime::CollectConfig>& config);

// Names only the incoming side has, and only the current side has, each in
// ascending byte order and cut after 30.
struct NameDiff {
  std::vector<std::string> added;
  std::vector<std::string> removed;

  friend bool operator==(const NameDiff&, const NameDiff&) = default;
};

inline constexpr std::size_t kListedNames = 30;

[[nodiscard]] NameDiff diff_names(const std::set<std::string, std::less<>>& current,
                                  const std::set<std::string, std::less<>>& incoming);
// By key: screens by id, alarm rules and history groups by id.
[[nodiscard]] NameDiff diff_names(const std::map<std::string, std::string, std::less<>>& current,
                                  const std::map<std::string, std::string, std::less<>>& incoming);
// Repeats count once.
[[nodiscard]] NameDiff diff_names(const std::vector<std::string>& current,
                                  const std::vector<std::string>& incoming);

}  // namespace halvane::backup
