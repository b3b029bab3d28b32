/*
 * Ties calendar days to the names of their SQLite files, and opens and tunes those files.
 * day_file_path builds a name and day_of_file_name reads one back through parse_day_text, so
 * list_day_files passes over entries that hold no real date. open_day_file prepares the schema for
 * writers only. A writer's cache and checkpoint sizes are set separately, by asking resize_writer,
 * then passing the result of writer_sizing to apply_writer_sizing. No state is kept between calls.
 */
#include "history/history_store/day_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/text/path_text.hpp"
#include "core/text/utf8.hpp"

namespace quarn_history::history_store {

namespace fs = std::filesystem;
using quarn_core::Error;
using quarn_core::Result;

namespace {

constexpr std::string_view kPrefix = "hist-";
constexpr std::string_view kSuffix = ".sqlite";
// The 5 bytes of kPrefix plus the 7 of kSuffix, so the length computed in day_of_file_name cannot
// drop below zero.
constexpr std::size_t kMinNameBytes = 12;
constexpr int kBusyTimeoutMs = 5000;

// Run at every opening of a writer, hence IF NOT EXISTS. WAL mode stays with the file, while
// synchronous holds for the connection only. The index serves lookups of one tag over a time range
// and is not unique, so a repeated tag and time is accepted. value may be NULL, for samples
// without a usable number.
constexpr std::string_view kSchema =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "CREATE TABLE IF NOT EXISTS samples ("
    "tag TEXT NOT NULL, ts_ms INTEGER NOT NULL, value REAL, quality TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_samples_tag_ts ON samples(tag, ts_ms);";

using quarn_core::text::path_text;

// Reads 1..max_digits ASCII digits from the front of `s`.
std::optional<int> take_number(std::string_view& s, std::size_t min_digits,
                               std::size_t max_digits) {
  std::size_t n = 0;
  int v = 0;
  while (n < s.size() && n < max_digits && s[n] >= '0' && s[n] <= '9') {
    v = v * 10 + (s[n] - '0');
    ++n;
  }
  // The text is shortened only on success. With one to two digits allowed, "7-15" gives 7 and
  // leaves "-15", while "-15" fails and stays whole. The callers' limit of four digits keeps v far
  // from overflow.
  if (n < min_digits) return std::nullopt;
  s.remove_prefix(n);
  return v;
}

bool take_dash(std::string_view& s) {
  if (s.empty() || s.front() != '-') return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<CalendarDate> parse_day_text(std::string_view text) {
  const auto year = take_number(text, 4, 4);
  if (!year || !take_dash(text)) return std::nullopt;
  const auto month = take_number(text, 1, 2);
  if (!month || !take_dash(text)) return std::nullopt;
  const auto day = take_number(text, 1, 2);
  // Text left over after the day makes the whole date invalid.
  if (!day || !text.empty()) return std::nullopt;
  const CalendarDate date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                          std::chrono::day(static_cast<unsigned>(*day))};
  // The digits alone would let through month 13, day 0 or the 31st of a 30-day month.
  if (!date.ok()) return std::nullopt;
  return date;
}

fs::path day_file_path(const fs::path& dir, std::string_view day) {
  return dir / fmt::format("{}{}{}", kPrefix, day, kSuffix);
}

std::optional<CalendarDate> day_of_file_name(std::string_view name) {
  if (name.size() < kMinNameBytes || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return std::nullopt;
  if (!quarn_core::text::is_valid_utf8(name)) return std::nullopt;
  return parse_day_text(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

Result<quarn_core::sqlite::Connection> open_day_file(const fs::path& path, bool read_only) {
  namespace sql = quarn_core::sqlite;
  using sql::OpenFlags;
  // no_mutex turns off SQLite's own lock on the connection, so two threads must not use one
  // connection at the same time.
  const OpenFlags flags = read_only ? OpenFlags::read_only | OpenFlags::no_mutex
                                    : OpenFlags::read_write | OpenFlags::create | OpenFlags::no_mutex;
  auto db = sql::Connection::open(path, flags);
  if (!db)
    return std::unexpected(
        std::move(db.error()).context(fmt::format("打开历史库失败：{}", path_text(path))));
  // Set before the schema runs, so that its statements wait for a lock too.
  if (auto waited = db->busy_timeout(kBusyTimeoutMs); !waited)
    return std::unexpected(std::move(waited.error()));
  if (!read_only) {
    if (auto made = db->execute_batch(kSchema); !made)
      return std::unexpected(std::move(made.error())
                                 .context(fmt::format("初始化历史日库表结构失败：{}", path_text(path))));
  }
  return db;
}

WriterSizing writer_sizing(std::size_t rows) {
  // The cap keeps the products below from overflowing and changes no result, as both upper limits
  // are reached by 8192 rows. 1000 rows give 4000 cache pages and 16000 checkpoint pages; 100 rows
  // give the minimum of 2048 and 1600.
  const auto pages = static_cast<std::int64_t>(std::min<std::size_t>(rows, std::size_t{1} << 20));
  return WriterSizing{.cache_pages = std::clamp<std::int64_t>(4 * pages, 2048, 32768),
                      .checkpoint_pages = std::clamp<std::int64_t>(16 * pages, 1000, 65536)};
}

bool resize_writer(std::size_t sized_rows, std::size_t rows) {
  // Zero means not sized yet. A writer sized for 1000 rows stays as it is from 500 to 2000 and is
  // resized at 499 or 2001.
  return sized_rows == 0 || rows > 2 * sized_rows || 2 * rows < sized_rows;
}

quarn_core::Status apply_writer_sizing(quarn_core::sqlite::Connection& db, WriterSizing sizing) {
  // A positive cache_size counts pages; journal_size_limit counts bytes.
  return db.execute_batch(fmt::format(
      "PRAGMA cache_size = {}; PRAGMA wal_autocheckpoint = {}; PRAGMA journal_size_limit = {};",
      sizing.cache_pages, sizing.checkpoint_pages, kWalLimitBytes));
}

quarn_core::screen::PointQuality parse_quality(std::string_view word) noexcept {
  using Q = quarn_core::screen::PointQuality;
  if (word == "good") return Q::good;
  if (word == "uncertain") return Q::uncertain;
  if (word == "not_exist") return Q::not_exist;
  if (word == "not_format") return Q::not_format;
  if (word == "device_disconnect") return Q::device_disconnect;
  if (word == "bad") return Q::bad;
  return Q::not_inited;
}

Result<std::vector<DayFile>> list_day_files(const fs::path& dir) {
  std::error_code ec;
  // If the existence check itself fails, the iterator below is left to report the error.
  if (!fs::exists(dir, ec) && !ec) return std::vector<DayFile>{};
  fs::directory_iterator it(dir, ec);
  if (ec)
    return std::unexpected(
        Error(ec.message()).context(fmt::format("读取历史目录失败：{}", path_text(dir))));
  std::vector<DayFile> out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const auto date = day_of_file_name(name);
    if (!date) continue;
    const std::string_view view(name);
    // The day text is kept as spelled, since day_file_path has to lead back to this very file.
    out.push_back(DayFile{std::string(view.substr(kPrefix.size(),
                                                  view.size() - kPrefix.size() - kSuffix.size())),
                          *date, it->path()});
  }
  // A failed increment turns the iterator into the end, which stops the loop early; without this
  // check a partial list would pass for a full one.
  if (ec) return std::unexpected(Error(ec.message()));
  // Two files can share a date when one spells the month as 3 and the other as 03.
  std::stable_sort(out.begin(), out.end(),
                   [](const DayFile& a, const DayFile& b) { return a.date < b.date; });
  return out;
}

}  // namespace quarn_history::history_store
