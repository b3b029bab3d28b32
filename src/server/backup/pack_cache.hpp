#pragma once
// What a backup packs, read and checked again only where the project changed
// since the last backup made through the same cache. A file whose version
// (see FileVersion) is the one packed before keeps its digest and validated
// part, and its entry is copied as stored from that backup's package while
// the package is still the file the cache saw written. Files changed less
// than a second before they were listed are read every time: a write within
// the same tick of the file system's clock need not move its times. The
// application state owns one (BackupCaches); a cache that never saw a
// backup plans one of everything. Blocking file work: asynchronous callers
// run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "server/backup/package_writer.hpp"
#include "server/backup/project_file_set.hpp"

namespace halvane::backup {

// One version of one project file as packed: its digest and what validation
// made of it (none: it failed).
struct PackedRecord {
  FileVersion version;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<ValidatedProject> part;
  bool settled = false;  // old enough to be known again by its version
};

struct PackPlan {
  // In key order, one of each per file.
  std::vector<ListedFile> listed;
  std::vector<std::shared_ptr<const PackedRecord>> records;
  std::vector<std::string> bytes;                       // empty when copied
  std::vector<std::optional<std::uint64_t>> earlier_index;  // set when copied
  std::optional<std::filesystem::path> earlier;         // the package copied from
  ProjectSummary summary;  // of the set as validate_project_files reads it, lenient
  std::size_t copied = 0;

  // The files as the package writer takes them; they point into the plan.
  [[nodiscard]] std::vector<PackedFile> packed_files() const;
  // Path below "project/" to digest.
  [[nodiscard]] std::map<std::string_view, std::string_view, std::less<>> digests() const;
};

// The packed files of the last backup of each of a few projects, by data
// directory. Threads: any; a plan reads a project's entry without copying it,
// and the next remember replaces it whole.
class PackCache {
 public:
  PackCache() = default;
  PackCache(const PackCache&) = delete;
  PackCache& operator=(const PackCache&) = delete;

  // The plan for a backup of the project below `data_dir`. Without
  // `copy_from_earlier` every file is read (what is known still spares
  // validating one whose bytes are unchanged). Fails as read_project_files does.
  [[nodiscard]] quarn_core::Result<PackPlan> plan(const std::filesystem::path& data_dir,
                                                  const quarn_core::Clock& clock,
                                                  bool copy_from_earlier);

  // Keeps what `plan` learnt, with `package` (written from it, entry indices
  // as the writer answered) as the package the next backup copies from. The
  // plan is taken apart.
  void remember(const std::filesystem::path& data_dir, PackPlan&& plan,
                const std::filesystem::path& package, const std::vector<std::uint64_t>& indices);

 private:
  struct KnownProject;

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const KnownProject>, std::less<>> projects_;
  std::uint64_t uses_ = 0;
};

}  // namespace halvane::backup
