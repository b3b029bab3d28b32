#pragma once
// The four project files beside the screens as their loaders give them, read
// and decoded only when something they come from changed: the file's identity
// (file_identity.hpp), and, where the loader builds a default or fills rule
// devices in from other files, the screens' version and the identity of
// tags.json. What the program's own save just wrote is handed over by the
// saver (take_saved) and answered without reading. Each answer equals the loader's at that moment
// and is shared read-only, so a pass takes it by pointer; a failure is kept by
// the identity it was met at too, so a broken file is read once per version,
// not per pass. A file changed within the last moments is read every time
// (see the constructor). Thread-safe; the collection runtime keeps one for the life of
// the process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/alarm/rule.hpp"
#include "core/error.hpp"
#include "core/fs/file_identity.hpp"
#include "core/history/group.hpp"
#include "core/oee/config.hpp"
#include "core/tag_table/tag_def.hpp"

namespace halvane::project {

class ProjectFileCache {
 public:
  static constexpr std::chrono::milliseconds kRacyWindow{2000};

  template <class T>
  using Shared = quarn_core::Result<std::shared_ptr<const T>>;

  // A file whose times lie within `racy_window` of the moment it was read is
  // read again by the next call: two writes of the same size within one tick
  // of the file-system clock leave the same identity. Two seconds covers the
  // coarsest file times in use.
  explicit ProjectFileCache(std::chrono::milliseconds racy_window = kRacyWindow);
  ~ProjectFileCache();
  ProjectFileCache(const ProjectFileCache&) = delete;
  ProjectFileCache& operator=(const ProjectFileCache&) = delete;

  // `screens_version` is the screen cache's version as of the screens in
  // force (ScreenSummaryCache::version). Blocking: a changed file is read.
  [[nodiscard]] Shared<std::vector<quarn_core::tag_table::TagDef>> tags(
      const std::filesystem::path& data_dir, std::uint64_t screens_version);
  [[nodiscard]] Shared<std::vector<quarn_core::alarm::AlarmRule>> alarm_rules(
      const std::filesystem::path& data_dir, std::uint64_t screens_version);
  [[nodiscard]] Shared<std::vector<quarn_core::history::HistoryGroup>> history_groups(
      const std::filesystem::path& data_dir, std::uint64_t screens_version);
  [[nodiscard]] Shared<quarn_core::oee::OeeProjectConfig> oee_config(
      const std::filesystem::path& data_dir, std::uint64_t screens_version);

  // What a saver of project_files.hpp just wrote to `data_dir`'s file, which
  // then stood at `written`. It is the answer while the file keeps that
  // identity; a hand edit, a rename over it or another save makes it stale
  // and the file is read again. Rules the loader would complete from the
  // screens are not taken: the next call reads the file.
  void take_saved(const std::filesystem::path& data_dir,
                  const quarn_core::fs::FileIdentity& written,
                  std::shared_ptr<const std::vector<quarn_core::tag_table::TagDef>> tags);
  void take_saved(const std::filesystem::path& data_dir,
                  const quarn_core::fs::FileIdentity& written,
                  std::shared_ptr<const std::vector<quarn_core::alarm::AlarmRule>> rules);
  void take_saved(const std::filesystem::path& data_dir,
                  const quarn_core::fs::FileIdentity& written,
                  std::shared_ptr<const std::vector<quarn_core::history::HistoryGroup>> groups);
  void take_saved(const std::filesystem::path& data_dir,
                  const quarn_core::fs::FileIdentity& written,
                  std::shared_ptr<const quarn_core::oee::OeeProjectConfig> config);

  // How many times a loader ran (a file read or a default built).
  [[nodiscard]] std::uint64_t loads() const noexcept { return loads_.load(); }

 private:
  struct Entries;
  std::unique_ptr<Entries> entries_;
  std::chrono::milliseconds racy_window_;
  std::atomic<std::uint64_t> loads_{0};
};

}  // namespace halvane::project
