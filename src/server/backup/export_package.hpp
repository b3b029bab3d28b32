#pragma once
// Building a project package for download or for a push: the current project
// files and, on request, consistent copies of the alarm, OEE and daily history
// databases, written into the data directory's `.export-tmp` folder, where
// leftovers older than an hour are swept by the next export. Blocking
// throughout (files, SQLite, zip): asynchronous callers use the pool.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "server/backup/package_writer.hpp"

namespace halvane::backup {

inline constexpr std::string_view kExportTempFolder = ".export-tmp";

// How long an entry of the temporary folder may stay before a sweep takes it.
inline constexpr std::chrono::seconds kExportLeftoverAge{3600};

struct ExportOptions {
  // Reads the age of leftovers and stamps the entries; the system clock when null.
  const quarn_core::Clock* clock = nullptr;
  // How long a database copy waits for a writer holding its database.
  std::chrono::milliseconds busy_timeout{10'000};
};

// `<data_dir>/.export-tmp`.
[[nodiscard]] std::filesystem::path export_temp_dir(const std::filesystem::path& data_dir);

// Deletes the entries directly in `folder` whose own modification time (a
// link not followed) lies more than an hour before `now`. An entry whose
// time cannot be read or lies ahead, that is not a file, or that cannot be
// deleted stays; an unlistable folder is left as it is. Reports nothing.
void sweep_export_leftovers(const std::filesystem::path& folder, const quarn_core::Clock& clock);

// The databases an export with data copies, in package order:
// `data/alarms.sqlite` and `data/oee.sqlite` when they are files, then every
// entry of `data/history` with the extension "sqlite" in path order (write-
// ahead logs and other files stay out). Entry names are "data/" and the path
// below `data`. A `data/history` that is there but cannot be listed is the
// system's error; entries that cannot be read are skipped.
[[nodiscard]] quarn_core::Result<std::vector<PackageDataEntry>> export_databases(
    const std::filesystem::path& data_dir);

// A consistent copy of the database at `source` into the new file
// `snapshot`, made by SQLite itself while others go on writing, waiting up to
// `busy_timeout` for a writer. Fails with "打开 {} 失败" over SQLite's error,
// with that error alone when the time-out cannot be set, or with
// "给 {} 做一致快照失败" over it when the copy cannot be made.
[[nodiscard]] quarn_core::Status snapshot_database(const std::filesystem::path& source,
                                                   const std::filesystem::path& snapshot,
                                                   std::chrono::milliseconds busy_timeout);

// Sweeps the temporary folder, creates it, reads the project files and checks
// them leniently (a broken file counts nothing, the export still goes on),
// copies the databases when `with_data`, and writes an `export` package as
// "export-<pid>-<n>.quarn.zip" in the folder. Returns its path; the caller
// owns the file and deletes it. The first database that cannot be copied
// ends the export with nothing written; every copy is deleted either way.
[[nodiscard]] quarn_core::Result<std::filesystem::path> export_package(
    const std::filesystem::path& data_dir, bool with_data, const ExportOptions& options = {});

}  // namespace halvane::backup
