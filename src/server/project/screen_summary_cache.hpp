#pragma once
// The screen list without re-reading every screen file: the summaries already
// decoded are kept by the identity of their screen.json (device, inode, size,
// modification and change times in nanoseconds), so a listing reads the
// folder, stats each file and decodes only the files that changed. The answer
// equals list_screen_summaries at that moment. Kept light: the application
// state holds one for the life of the process.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/error.hpp"

namespace quarn_core::screen {
struct ScreenSummary;
}

namespace halvane::project {

class ScreenSummaryCache {
 public:
  ScreenSummaryCache();
  ~ScreenSummaryCache();
  ScreenSummaryCache(const ScreenSummaryCache&) = delete;
  ScreenSummaryCache& operator=(const ScreenSummaryCache&) = delete;

  // As list_screen_summaries: by id in byte order, equal ids in folder order;
  // a missing screens folder lists as empty; broken files are skipped with
  // the same warning, logged once per change of the file rather than on
  // every listing. Safe to call from several threads at once; a listing of
  // another data directory than the last starts over.
  [[nodiscard]] quarn_core::Result<std::vector<quarn_core::screen::ScreenSummary>> list(
      const std::filesystem::path& data_dir);

  // How many screen files the listings have read so far.
  [[nodiscard]] std::uint64_t files_read() const;

 private:
  struct Kept;
  std::unique_ptr<Kept> kept_;
};

}  // namespace halvane::project
