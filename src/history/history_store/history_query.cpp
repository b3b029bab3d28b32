// Reading the day files back: one tag's series over a range, and the size of
// the store. Every reader opens its own read-only connections and closes them
// before it returns.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "core/rounding.hpp"
#include "core/text/white_space.hpp"
#include "history/history_store/day_file_engine.hpp"
#include "history/history_store/day_files.hpp"

namespace quarn_history::history_store {

namespace fs = std::filesystem;
using quarn_core::Result;
using quarn_core::screen::worst_of;
using quarn_core::sqlite::Connection;
using quarn_core::sqlite::Statement;

namespace {

// Wide enough for the difference of any two 64-bit times.
__extension__ typedef __int128 Wide;

constexpr std::uint64_t kMinPoints = 30;
constexpr std::uint64_t kMaxPoints = 2000;
// Keeps a sample at the end of the range inside the last bucket.
constexpr double kLastBucketFactor = 0.999999;

constexpr std::string_view kBoundarySql =
    "SELECT ts_ms, value, quality FROM samples WHERE tag = ?1 AND ts_ms < ?2 "
    "ORDER BY ts_ms DESC LIMIT 1";
constexpr std::string_view kRangeSql =
    "SELECT ts_ms, value, quality FROM samples WHERE tag = ?1 AND ts_ms >= ?2 AND ts_ms <= ?3 "
    "ORDER BY ts_ms ASC";
constexpr std::string_view kCountSql = "SELECT COUNT(*) FROM samples";

struct RawSample {
  std::int64_t ts_ms = 0;
  std::optional<double> value{};
  PointQuality quality = PointQuality::good;
};

double round4(double v) { return quarn_core::round_places(v, 4); }

bool is_good(const RawSample& s) {
  return s.quality == PointQuality::good && s.value && std::isfinite(*s.value);
}

// The value a point shows: the sample's own, only when it is good.
std::optional<double> shown_value(const RawSample& s) {
  return s.quality == PointQuality::good ? s.value : std::nullopt;
}

// A reader of a day file. SQLite opens lazily, so the header is read here:
// a file that is no database does not open, while one that merely lacks the
// table still does and fails the statements on it.
std::optional<Connection> open_reader(const fs::path& path) {
  auto db = open_day_file(path, true);
  if (!db) return std::nullopt;
  auto probe = db->prepare("PRAGMA schema_version");
  if (!probe || !probe->step()) return std::nullopt;
  return std::move(*db);
}

std::optional<RawSample> read_sample(const Statement& stmt) {
  const auto ts = stmt.read_i64(0);
  if (!ts) return std::nullopt;
  const auto value = stmt.read_opt_f64(1);
  if (!value) return std::nullopt;
  const auto quality = stmt.read_text_view(2);
  if (!quality) return std::nullopt;
  return RawSample{*ts, *value, parse_quality(*quality)};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                          : a + b;
}

// Running figures over good samples.
struct GoodFigures {
  std::uint64_t count = 0;
  double sum = 0.0;
  double min = 0.0;
  double max = 0.0;

  void add(double v) {
    if (count == 0 || v < min) min = v;
    if (count == 0 || v > max) max = v;
    sum += v;
    ++count;
  }
};

HistoryStats stats_of(std::span<const RawSample> raw, const std::optional<RawSample>& boundary) {
  HistoryStats out;
  if (raw.empty()) {
    if (boundary && is_good(*boundary)) {
      const double v = round4(*boundary->value);
      out.min = out.max = out.avg = out.latest = v;
      out.good_count = 1;
      out.good_ratio = 1.0;
    }
    return out;
  }
  GoodFigures good;
  std::optional<double> latest;
  for (const RawSample& s : raw) {
    if (!is_good(s)) continue;
    good.add(*s.value);
    latest = s.value;
  }
  out.good_count = good.count;
  out.bad_count = raw.size() - good.count;
  if (good.count > 0) {
    out.min = round4(good.min);
    out.max = round4(good.max);
    out.avg = round4(good.sum / static_cast<double>(good.count));
    out.latest = round4(*latest);
  }
  out.good_ratio = round4(static_cast<double>(good.count) / static_cast<double>(raw.size()));
  return out;
}

// The bucket of a sample. The times come from requests and may lie anywhere
// in the 64-bit range, so the span and the offset are taken wide; where a
// 64-bit difference would not overflow, the doubles divided are the same.
std::size_t bucket_of(std::int64_t ts, std::int64_t start, Wide span, std::size_t buckets) {
  const Wide offset = static_cast<Wide>(ts) - start;
  const double ratio = static_cast<double>(offset) / static_cast<double>(span);
  const double scaled = std::floor(std::min(std::max(ratio, 0.0), kLastBucketFactor) *
                                   static_cast<double>(buckets));
  const auto index = static_cast<std::size_t>(scaled);
  return std::min(index, buckets - 1);
}

struct Bucket {
  std::uint64_t samples = 0;
  std::uint64_t seen = 0;  // second pass: samples met so far
  std::int64_t ts_ms = 0;
  GoodFigures good;
  PointQuality worst = PointQuality::good;
};

void append_buckets(std::vector<HistoryPoint>& points, std::span<const RawSample> raw,
                    std::int64_t start, std::int64_t end, std::size_t count,
                    const quarn_core::Clock& clock) {
  const Wide span = std::max<Wide>(static_cast<Wide>(end) - start, 1);
  std::vector<Bucket> buckets(count);
  std::vector<std::uint32_t> index_of(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const RawSample& s = raw[i];
    const std::size_t b = bucket_of(s.ts_ms, start, span, count);
    index_of[i] = static_cast<std::uint32_t>(b);
    Bucket& bucket = buckets[b];
    ++bucket.samples;
    if (is_good(s))
      bucket.good.add(*s.value);
    else
      bucket.worst = worst_of(bucket.worst, s.quality);
  }
  // The point's time is its bucket's middle sample, the later one of two.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    Bucket& bucket = buckets[index_of[i]];
    if (bucket.seen++ == bucket.samples / 2) bucket.ts_ms = raw[i].ts_ms;
  }
  for (const Bucket& bucket : buckets) {
    if (bucket.samples == 0) continue;
    HistoryPoint p;
    p.ts_ms = bucket.ts_ms;
    p.time = quarn_core::format_local_ms(bucket.ts_ms, clock);
    if (bucket.good.count > 0) {
      p.value = round4(bucket.good.sum / static_cast<double>(bucket.good.count));
      p.min = round4(bucket.good.min);
      p.max = round4(bucket.good.max);
      p.quality = PointQuality::good;
    } else {
      p.quality = bucket.worst;
    }
    p.samples = bucket.samples;
    points.push_back(std::move(p));
  }
}

}  // namespace

Result<HistorySeries> DayFileHistoryEngine::query_series(std::string_view tag,
                                                         std::string_view label,
                                                         std::string_view unit,
                                                         std::int64_t start_ms,
                                                         std::int64_t end_ms,
                                                         std::uint64_t max_points) {
  const std::int64_t start = std::min(start_ms, end_ms);
  const std::int64_t end = std::max(start_ms, end_ms);
  const auto point_limit = static_cast<std::size_t>(std::clamp(max_points, kMinPoints, kMaxPoints));

  auto files = list_day_files(dir_);
  if (!files) return std::unexpected(std::move(files.error()));
  const auto start_day = quarn_core::local_date_of_ms(start, *clock_);
  const auto end_day = quarn_core::local_date_of_ms(end, *clock_);

  // The last sample before the start: the start day's file and the one
  // before it, or without that file the two newest older ones.
  std::optional<RawSample> boundary;
  int examined = 0;
  for (auto it = files->rbegin(); it != files->rend(); ++it) {
    if (it->date > start_day) continue;
    if (examined >= 2 && it->date != start_day) break;
    ++examined;
    auto db = open_reader(it->path);
    if (!db) continue;
    auto stmt = db->prepare(kBoundarySql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (!stmt->bind_all(tag, start)) continue;
    const auto row = stmt->step();
    if (!row || !*row) continue;
    boundary = read_sample(*stmt);
    if (boundary) break;
  }

  std::vector<RawSample> raw;
  for (const DayFile& file : *files) {
    if (file.date < start_day || file.date > end_day) continue;
    auto db = open_reader(file.path);
    if (!db) continue;
    auto stmt = db->prepare(kRangeSql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind_all(tag, start, end); !bound)
      return std::unexpected(std::move(bound.error()));
    // A step that fails ends this file's rows; what was read stays.
    while (stmt->step().value_or(false))
      if (auto sample = read_sample(*stmt)) raw.push_back(*sample);
  }

  HistorySeries out;
  out.tag = std::string(tag);
  out.label = std::string(quarn_core::text::trim(label).empty() ? tag : label);
  out.unit = std::string(unit);
  out.raw_count = raw.size();
  out.stats = stats_of(raw, boundary);

  if (boundary && (raw.empty() || raw.front().ts_ms > start)) {
    HistoryPoint p;
    p.ts_ms = start;
    p.time = quarn_core::format_local_ms(start, *clock_);
    p.value = shown_value(*boundary);
    p.quality = boundary->quality;
    p.is_boundary = true;
    out.points.push_back(std::move(p));
  }

  if (raw.size() <= point_limit || end == start) {
    out.points.reserve(out.points.size() + raw.size());
    for (const RawSample& s : raw) {
      HistoryPoint p;
      p.ts_ms = s.ts_ms;
      p.time = quarn_core::format_local_ms(s.ts_ms, *clock_);
      p.value = shown_value(s);
      p.quality = s.quality;
      out.points.push_back(std::move(p));
    }
  } else {
    append_buckets(out.points, raw, start, end, point_limit, *clock_);
    out.downsampled = true;
  }
  return out;
}

Result<HistoryStorage> DayFileHistoryEngine::storage_stats(std::uint32_t retention_days) {
  auto files = list_day_files(dir_);
  if (!files) return std::unexpected(std::move(files.error()));
  HistoryStorage out;
  out.day_files = files->size();
  out.retention_days = retention_days;
  if (!files->empty()) {
    out.earliest_day = files->front().day;
    out.latest_day = files->back().day;
  }
  for (const DayFile& file : *files) {
    for (const char* companion : {"", "-wal", "-shm"}) {
      std::error_code ec;
      const auto size = fs::file_size(fs::path(file.path.native() + companion), ec);
      if (!ec) out.total_bytes = saturating_add(out.total_bytes, size);
    }
    auto db = open_reader(file.path);
    if (!db) continue;
    auto count = db->prepare(kCountSql);
    if (!count || !count->step().value_or(false)) continue;
    const auto rows = count->read_i64(0);
    if (rows && *rows > 0) out.total_rows = saturating_add(out.total_rows, static_cast<std::uint64_t>(*rows));
  }
  return out;
}

}  // namespace quarn_history::history_store
