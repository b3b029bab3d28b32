#pragma once
// The day files of the history folder: one SQLite database per local
// calendar day, named hist-YYYY-MM-DD.sqlite, with its WAL companions.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/screen/point_words.hpp"
#include "core/sqlite/connection.hpp"

namespace quarn_history::history_store {

using CalendarDate = std::chrono::year_month_day;

struct DayFile {
  std::string day;  // the date text exactly as in the file name
  CalendarDate date;
  std::filesystem::path path;

  friend bool operator==(const DayFile&, const DayFile&) = default;
};

// A valid date written as %Y-%m-%d: four-digit year, month and day of one or
// two digits.
[[nodiscard]] std::optional<CalendarDate> parse_day_text(std::string_view text);

// <dir>/hist-<day>.sqlite
[[nodiscard]] std::filesystem::path day_file_path(const std::filesystem::path& dir,
                                                  std::string_view day);

// The day file a directory entry name stands for, if any; the WAL companions
// and every other name stand for none.
[[nodiscard]] std::optional<CalendarDate> day_of_file_name(std::string_view name);

// A day file's connection: a writer (read-write, created when missing, the
// schema in place) or a reader (read-only, nothing run). Both wait up to
// 5000 ms for a lock and begin their transactions deferred.
[[nodiscard]] quarn_core::Result<quarn_core::sqlite::Connection> open_day_file(
    const std::filesystem::path& path, bool read_only);

// A writer's page cache and checkpoint threshold for commits of about `rows`
// rows, in pages. Each tag's newest rows end its own key range of the index,
// so in a grown day file a row dirties an index leaf of its own and a commit
// writes about one page per row. The cache holds four commits' pages, so a
// commit never spills dirty pages mid-transaction and the leaves it hits again
// stay in memory (8 to 128 MiB); the WAL is checkpointed (passive, at the
// commit that reaches the threshold) once it holds 16 commits' pages (4 to
// 256 MiB), not at every commit. The WAL then holds at most the threshold
// plus one commit while no reader keeps an older snapshot, and its file is cut
// back to at most kWalLimitBytes when it restarts.
struct WriterSizing {
  std::int64_t cache_pages = 0;
  std::int64_t checkpoint_pages = 0;
  friend bool operator==(const WriterSizing&, const WriterSizing&) = default;
};
inline constexpr std::int64_t kWalLimitBytes = std::int64_t{256} << 20;
[[nodiscard]] WriterSizing writer_sizing(std::size_t rows);
// Whether a writer sized for `sized_rows` rows is resized for `rows`: only
// when they differ more than twofold, so ticks of a steady plant never do.
[[nodiscard]] bool resize_writer(std::size_t sized_rows, std::size_t rows);
[[nodiscard]] quarn_core::Status apply_writer_sizing(quarn_core::sqlite::Connection& db,
                                                     WriterSizing sizing);

// A quality word as the day files hold it: the six words of a known quality
// other than not_inited, compared exactly; any other word is not_inited.
[[nodiscard]] quarn_core::screen::PointQuality parse_quality(std::string_view word) noexcept;

// The day files of `dir`, oldest first, equal dates in directory order; a
// missing folder has none.
[[nodiscard]] quarn_core::Result<std::vector<DayFile>> list_day_files(
    const std::filesystem::path& dir);

}  // namespace quarn_history::history_store
