/*
 * Builds the dashboard by combining stored segments and shift counters with the engine's open
 * segments, which may have run on since they were last written. A query is first resolved into a
 * Scope; aggregate_equipment then turns one date into rows, sum_totals condenses the rows, and the
 * same pair is repeated for the earlier trend days. Within a date, stored durations must be
 * collected before the live parts are added, because collecting assigns and adding accumulates.
 * The recent segments are read separately and have their ends extended in memory. A database error
 * at any stage abandons the whole result.
 */
#include "history/oee_store/dashboard.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <unordered_map>
#include <utility>

#include "core/rounding.hpp"
#include "core/saturating.hpp"
#include "core/screen/device_status.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "history/history_store/day_files.hpp"
#include "history/oee_store/stored_oee_engine.hpp"
#include "history/oee_store/tick_inputs.hpp"

namespace quarn_history::oee_store {

namespace {

using quarn_core::Result;
using quarn_core::oee::EquipmentOeeConfig;
using quarn_core::oee::OeeProjectConfig;
using quarn_core::sqlite::Statement;
using quarn_core::sqlite::ValueType;

using quarn_core::screen::DeviceStatus;
using quarn_core::screen::status_word;

// The statuses a row reports, in the order of its seconds fields: the device
// statuses, with a fault counted as an alarm.
constexpr std::array<std::string_view, 7> kStatuses = {
    status_word(DeviceStatus::run),        status_word(DeviceStatus::stop),
    "alarm",                               status_word(DeviceStatus::standby),
    status_word(DeviceStatus::changeover), status_word(DeviceStatus::maint),
    status_word(DeviceStatus::offline)};
constexpr std::size_t kRunIndex = 0;
constexpr std::size_t kAlarmIndex = 2;

// Grouping by equipment and status gives one row per pair, which collect_durations relies on when
// it assigns sums instead of adding them.
constexpr std::string_view kDurations =
    "SELECT equipment_id, status, COALESCE(SUM(duration_sec), 0) "
    "FROM equipment_state_segments WHERE shift_date = ?1 GROUP BY equipment_id, status";
constexpr std::string_view kShiftDurations =
    "SELECT equipment_id, status, COALESCE(SUM(duration_sec), 0) "
    "FROM equipment_state_segments WHERE shift_date = ?1 AND shift_id = ?2 "
    "GROUP BY equipment_id, status";
// The column order, output, reject, then alarms, is what collect_counts reads by position. The
// variant for one shift must keep it.
constexpr std::string_view kCounts =
    "SELECT equipment_id, COALESCE(SUM(actual_output), 0), COALESCE(SUM(reject_output), 0), "
    "COALESCE(SUM(alarm_count), 0) FROM equipment_shift_counters WHERE shift_date = ?1 "
    "GROUP BY equipment_id";
constexpr std::string_view kShiftCounts =
    "SELECT equipment_id, COALESCE(SUM(actual_output), 0), COALESCE(SUM(reject_output), 0), "
    "COALESCE(SUM(alarm_count), 0) FROM equipment_shift_counters WHERE shift_date = ?1 "
    "AND shift_id = ?2 GROUP BY equipment_id";
// The column order is the one segment_from_row reads by position. The text ends inside the WHERE
// clause so that recent_sql can append further conditions.
constexpr std::string_view kRecentColumns =
    "SELECT id, equipment_id, screen_id, unit_id, device_name, status, start_ms, end_ms, "
    "duration_sec, shift_date, shift_id, shift_name FROM equipment_state_segments "
    "WHERE shift_date = ?1";

// Figures come from a configuration that is range-checked only when saved, so
// NaN can reach them. std::max(NaN, 0.0) keeps the NaN; these let the number win.
double max_figure(double a, double b) { return std::fmax(a, b); }
double min_figure(double a, double b) { return std::fmin(a, b); }
double clamp_unit(double v) { return min_figure(max_figure(v, 0.0), 1.0); }

double round2(double v) { return quarn_core::round_places(v, 2); }
double round4(double v) { return quarn_core::round_places(v, 4); }

std::int64_t non_negative(std::int64_t v) { return std::max<std::int64_t>(v, 0); }

// A grouped sum: an integer, or a real where a stored value was one.
std::optional<std::int64_t> read_sum(const Statement& row, int col) {
  // The integer reading is tried first so that large sums keep their exact value; a real is
  // converted with saturation instead of overflowing.
  if (auto v = row.read_i64(col)) return *v;
  if (auto v = row.read_f64(col)) return quarn_core::saturating_i64(*v);
  return std::nullopt;
}

// The transparent hash, together with std::equal_to<>, lets the map be searched with a view of a
// database text without building a string for each row.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// What one equipment key collected for the date.
struct Collected {
  // Seconds per status, indexed as kStatuses; equipment_row reads the slots by fixed number, so
  // both must change together.
  std::array<std::int64_t, kStatuses.size()> sec{};
  double actual = 0.0;
  double reject = 0.0;
  std::uint64_t alarms = 0;
};

// A status word that is not listed gives none, and the callers then leave its time out of the
// figures, including the total.
std::optional<std::size_t> status_index(std::string_view status) {
  for (std::size_t i = 0; i < kStatuses.size(); ++i)
    if (kStatuses[i] == status) return i;
  return std::nullopt;
}

using KeyIndex = std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>>;

// The filter decides both the statement text and whether ?2 is bound, so `filtered` must have a
// second parameter and `plain` must not.
Result<Statement> prepare_for_date(quarn_core::sqlite::Connection& db, std::string_view plain,
                                   std::string_view filtered, std::string_view shift_date,
                                   const std::optional<std::string>& shift_filter) {
  auto stmt = db.prepare_cached(shift_filter ? filtered : plain);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto bound = stmt->bind(1, shift_date);
  if (bound && shift_filter) bound = stmt->bind(2, *shift_filter);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return stmt;
}

quarn_core::Status collect_durations(quarn_core::sqlite::Connection& db,
                                     std::string_view shift_date,
                                     const std::optional<std::string>& shift_filter,
                                     const KeyIndex& keys, std::vector<Collected>& out) {
  auto stmt = prepare_for_date(db, kDurations, kShiftDurations, shift_date, shift_filter);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    // Keys and statuses stored as anything but text match no equipment.
    auto key = stmt->read_text_view(0);
    if (!key) continue;
    const auto found = keys.find(*key);
    // Equipment that is recorded but is not among the enabled entries of this query is skipped.
    if (found == keys.end()) continue;
    auto status = stmt->read_text_view(1);
    if (!status) continue;
    const auto index = status_index(*status);
    if (!index) continue;
    // Assignment suffices because each pair of key and status comes once. It would also wipe out
    // live seconds added earlier, so this must run before add_live_parts. Negative sums count as
    // 0.
    if (const auto sum = read_sum(*stmt, 2)) out[found->second].sec[*index] = non_negative(*sum);
  }
}

quarn_core::Status collect_counts(quarn_core::sqlite::Connection& db, std::string_view shift_date,
                                  const std::optional<std::string>& shift_filter,
                                  const KeyIndex& keys, std::vector<Collected>& out) {
  auto stmt = prepare_for_date(db, kCounts, kShiftCounts, shift_date, shift_filter);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    auto key = stmt->read_text_view(0);
    if (!key) continue;
    const auto found = keys.find(*key);
    if (found == keys.end()) continue;
    Collected& c = out[found->second];
    // An unreadable, NaN or negative sum becomes 0, so the ratios below start from plain
    // non-negative numbers.
    c.actual = max_figure(stmt->read_f64(1).value_or(0.0), 0.0);
    c.reject = max_figure(stmt->read_f64(2).value_or(0.0), 0.0);
    // Clamped before the cast, since a negative value would wrap to a huge unsigned count.
    c.alarms = static_cast<std::uint64_t>(non_negative(read_sum(*stmt, 3).value_or(0)));
  }
}

// The part of each open segment of the date that its row does not hold yet.
void add_live_parts(const StoredOeeEngine& engine, std::string_view shift_date,
                    const std::optional<std::string>& shift_filter, const KeyIndex& keys,
                    std::int64_t now_ms, std::vector<Collected>& out) {
  using quarn_core::saturating_sub;
  for (const auto& [key, open] : engine.open_segments()) {
    // Only segments that belong to the asked date count, so a trend day without an open segment
    // rests on its stored rows alone.
    if (open.shift_date != shift_date) continue;
    if (shift_filter && open.shift_id != *shift_filter) continue;
    const auto found = keys.find(key);
    if (found == keys.end()) continue;
    const auto index = status_index(open.status);
    if (!index) continue;
    // The segment runs to now, or to the last sight if that is later, but not past its shift's
    // end. With start 0, last write 60000, last sight 90000, now 125500 and shift end 100000,
    // live_end is 100000: live is 100 s, written is 60 s, and 40 s are added.
    const std::int64_t live_end = std::min(open.shift_end_ms, std::max(now_ms, open.last_seen_ms));
    const std::int64_t live = non_negative(saturating_sub(live_end, open.start_ms)) / 1000;
    // Each span is cut to whole seconds before subtracting. If 60900 ms were written and 61100 ms
    // are live, this adds 61 - 60 = 1 s, whereas the 200 ms difference on its own would add
    // nothing.
    const std::int64_t written =
        non_negative(saturating_sub(open.last_written_ms, open.start_ms)) / 1000;
    if (live <= written) continue;
    std::int64_t& sec = out[found->second].sec[*index];
    sec = quarn_core::saturating_add(sec, live - written);
  }
}

OeeEquipmentStat equipment_row(const EquipmentOeeConfig& entry, std::string key, const Collected& c,
                               double n, const StoredOeeEngine& engine, std::string_view shift_date,
                               std::string_view shift_id, std::string_view shift_name) {
  OeeEquipmentStat row;
  // Looked up before `key` is moved into the row below. The status comes from the engine's open
  // segments whatever date is asked for, so a row of a past date still shows the present status.
  const auto open = engine.open_segments().find(key);
  row.current_status =
      open != engine.open_segments().end() ? open->second.status : std::string(kNoStatus);
  row.equipment_id = std::move(key);
  row.screen_id = entry.screen_id;
  row.unit_id = entry.unit_id;
  row.device_name = entry.device_name;
  row.shift_date = shift_date;
  row.shift_id = shift_id;
  row.shift_name = shift_name;

  // The slot numbers follow the order of kStatuses; reordering that array would silently swap
  // these fields.
  row.run_sec = c.sec[0];
  row.stop_sec = c.sec[1];
  row.alarm_sec = c.sec[2];
  row.standby_sec = c.sec[3];
  row.changeover_sec = c.sec[4];
  row.maint_sec = c.sec[5];
  row.offline_sec = c.sec[6];
  std::int64_t total = 0;
  for (const std::int64_t s : c.sec) total = quarn_core::saturating_add(total, s);
  row.total_sec = total;
  row.alarm_count = c.alarms;

  // Rounded before it becomes an integer: NaN is 0 and beyond the range is the end of it.
  const std::int64_t planned_sec =
      quarn_core::saturating_i64(std::round(max_figure(entry.planned_run_min, 0.0) * 60.0 * n));
  // A plan of 660 minutes with n = 3 gives 660 * 60 * 3 = 118800 s.
  row.planned_run_sec = planned_sec;
  // Without recorded time there is nothing to divide by, and availability keeps its initial value.
  if (total > 0) {
    // Within the plan the whole recorded time is the base; beyond it, the plan.
    const std::int64_t base = planned_sec <= 0 || total < planned_sec ? total : planned_sec;
    // With a plan of 39600 s, 15000 s of running in 20000 s recorded gives 15000 / 20000 = 0.75.
    // With 50000 s recorded the base is 39600, so 29700 s of running also gives 0.75. Running
    // longer than the plan would exceed 1 and is clamped.
    row.availability =
        round4(clamp_unit(static_cast<double>(row.run_sec) / static_cast<double>(base)));
  }

  // Recorded output also qualifies, so a date with counts keeps its output figures even when the
  // entry has no tag now.
  const bool output_tagged = entry.output_tag && !quarn_core::text::trim(*entry.output_tag).empty();
  row.has_output_counter = output_tagged || c.actual > 0;
  if (row.has_output_counter) {
    // Ideal time for the output over the actual running time: 12 s * 1000 pieces / 15000 s = 0.8.
    // Without running time or a positive cycle it is 0, which avoids the division; without a
    // counter it stays absent.
    row.performance = row.run_sec <= 0 || entry.ideal_cycle_sec <= 0
                          ? 0.0
                          : round4(clamp_unit(entry.ideal_cycle_sec * c.actual /
                                              static_cast<double>(row.run_sec)));
  }
  // Rejects beyond the output leave 0 good pieces, not a negative number.
  const double good = max_figure(c.actual - c.reject, 0.0);
  // Without output there is nothing to judge, so quality is neutral at 1. With 1000 made and 50
  // rejected it is 0.95.
  row.quality_rate = c.actual <= 0 ? 1.0 : round4(min_figure(good / c.actual, 1.0));
  // The performance may be dereferenced only on the counter branch, which is where it was set.
  // Using the examples above, 0.75 * 0.8 * 0.95 = 0.57. Equipment that does not count output is
  // rated by availability alone.
  row.oee = row.has_output_counter
                ? round4(clamp_unit(row.availability * *row.performance * row.quality_rate))
                : row.availability;

  row.planned_output = round2(max_figure(entry.planned_output, 0.0) * n);
  // Not clamped, because output may exceed the plan: 2400 pieces against 2000 give 1.2. Without a
  // plan or a counter the rate stays absent.
  if (row.planned_output > 0 && row.has_output_counter)
    row.achievement_rate = round4(c.actual / row.planned_output);
  // The pieces are rounded only for the report; the ratios above used the unrounded counts.
  row.actual_output = round2(c.actual);
  row.reject_output = round2(c.reject);
  row.good_output = round2(good);
  row.ideal_cycle_sec = entry.ideal_cycle_sec;
  return row;
}

// The date, shift and screen a query asked for, as the dashboard reports them.
struct Scope {
  std::chrono::year_month_day day;
  std::string date;
  std::string shift_id;
  std::string shift_name;
  // Absent for the whole day, while shift_id and shift_name are filled in either case for display.
  // The screen fields follow the same pattern.
  std::optional<std::string> shift_filter;
  // The number of shifts whose plans add up; it stays 1 when a single shift is asked for.
  std::int64_t shift_factor = 1;
  std::string screen_id;
  std::optional<std::string> screen_filter;
};

// Expects trimmed text. A missing argument reaches it as an empty view and so also selects
// everything.
bool means_all(std::string_view trimmed, std::string_view all) {
  return trimmed.empty() || trimmed == all;
}

Scope resolve_scope(const OeeProjectConfig& config, const std::optional<std::string>& date,
                    const std::optional<std::string>& shift_id,
                    const std::optional<std::string>& screen_id, std::int64_t now_ms,
                    const quarn_core::Clock& clock) {
  using quarn_core::text::trim;
  Scope s;
  std::optional<std::chrono::year_month_day> asked;
  // A date that does not parse is treated like a missing one: the local date of now_ms is used and
  // no error is raised.
  if (date) asked = history_store::parse_day_text(trim(*date));
  s.day = asked ? *asked : quarn_core::local_date_of_ms(now_ms, clock);
  s.date = quarn_core::date_text(s.day);

  const std::string_view shift = shift_id ? trim(*shift_id) : std::string_view();
  if (means_all(shift, kAllShifts)) {
    s.shift_id = kAllShifts;
    s.shift_name = kAllShiftsName;
    // Three configured shifts give a factor of 3. The minimum of 1 keeps the planned figures from
    // becoming 0 when no shift is configured.
    s.shift_factor = std::max<std::int64_t>(static_cast<std::int64_t>(config.shifts.size()), 1);
  } else {
    s.shift_id = shift;
    s.shift_filter = s.shift_id;
    // An id that is no longer configured still filters, so its stored history can be queried; its
    // id then serves as its name.
    const auto named = std::ranges::find(config.shifts, shift, &quarn_core::oee::ShiftDef::id);
    s.shift_name = named != config.shifts.end() ? named->name : s.shift_id;
  }

  const std::string_view screen = screen_id ? trim(*screen_id) : std::string_view();
  if (means_all(screen, kAllScreens)) {
    s.screen_id = kAllScreens;
  } else {
    s.screen_id = screen;
    s.screen_filter = s.screen_id;
  }
  return s;
}

// The hours are derived from the summed seconds, so 5400 s of running shows as 1.5.
OeeDailyTrend trend_day(std::string date, const OeeOverview& totals) {
  return OeeDailyTrend{.date = std::move(date),
                       .availability = totals.availability,
                       .performance = totals.performance,
                       .quality_rate = totals.quality_rate,
                       .oee = totals.oee,
                       .run_hours = round2(static_cast<double>(totals.total_run_sec) / 3600.0),
                       .alarm_hours = round2(static_cast<double>(totals.total_alarm_sec) / 3600.0),
                       .actual_output = round2(totals.total_output),
                       .planned_output = round2(totals.total_planned_output)};
}

std::string trend_date(const Scope& s, int days_before) {
  // The subtraction is done on a day count, so it crosses the ends of months and years correctly.
  return quarn_core::date_text(
      std::chrono::year_month_day(std::chrono::sys_days(s.day) - std::chrono::days(days_before)));
}

OeeSummary frame(const OeeProjectConfig& config, const Scope& s) {
  OeeSummary out;
  out.date = s.date;
  out.shift_id = s.shift_id;
  out.shift_name = s.shift_name;
  out.screen_id = s.screen_id;
  out.shifts = config.shifts;
  out.read_only = true;
  return out;
}

// Numbers the parameters in the order they are appended: with both filters the shift is ?2, the
// screen ?3 and the limit ?4; with one filter the limit is ?3. recent_segments must bind in this
// same order.
std::string recent_sql(const Scope& s) {
  std::string sql(kRecentColumns);
  int next = 2;
  if (s.shift_filter) sql += " AND shift_id = ?" + std::to_string(next++);
  if (s.screen_filter) sql += " AND screen_id = ?" + std::to_string(next++);
  sql += " ORDER BY start_ms DESC LIMIT ?" + std::to_string(next);
  return sql;
}

// Filters by date, shift and screen but not by the configured entries, so segments of disabled or
// removed equipment are listed too.
Result<std::vector<OeeSegment>> recent_segments(StoredOeeEngine& engine, const Scope& s,
                                                std::int64_t now_ms) {
  auto stmt = engine.connection().prepare_cached(recent_sql(s));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int next = 1;
  auto bound = stmt->bind(next++, s.date);
  if (bound && s.shift_filter) bound = stmt->bind(next++, *s.shift_filter);
  if (bound && s.screen_filter) bound = stmt->bind(next++, *s.screen_filter);
  if (bound) bound = stmt->bind(next, kRecentSegmentLimit);
  if (!bound) return std::unexpected(std::move(bound.error()));

  std::vector<OeeSegment> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    // A row that cannot be read is dropped after the LIMIT has been applied, so the list may be
    // shorter than the limit even when more rows exist.
    if (auto segment = segment_from_row(*stmt, engine.clock())) out.push_back(std::move(*segment));
  }
  if (out.empty()) return out;

  // A segment still open ends at the equipment's last sight, or now, within its shift.
  std::unordered_map<std::int64_t, const OpenSegment*> open_by_row;
  // Indexed by row id to match the stored rows. The pointers refer to the engine's own map and
  // hold only while it is unchanged, as it is within this function.
  open_by_row.reserve(engine.open_segments().size());
  for (const auto& [key, open] : engine.open_segments()) open_by_row.emplace(open.id, &open);
  for (OeeSegment& segment : out) {
    const auto found = open_by_row.find(segment.id);
    if (found == open_by_row.end()) continue;
    const OpenSegment& open = *found->second;
    segment.end_ms = std::min(open.shift_end_ms, std::max(open.last_seen_ms, now_ms));
    // The text and the duration are derived again from the new end; otherwise they would still
    // describe the stored one.
    segment.end_time = quarn_core::format_local_ms(segment.end_ms, engine.clock());
    segment.duration_sec = segment_duration_sec(segment.start_ms, segment.end_ms);
  }
  return out;
}

}  // namespace

Result<std::vector<OeeEquipmentStat>> aggregate_equipment(
    StoredOeeEngine& engine, std::span<const EquipmentOeeConfig> entries,
    std::string_view shift_date, std::int64_t shift_factor,
    const std::optional<std::string>& shift_filter, std::string_view shift_id,
    std::string_view shift_name, std::int64_t now_ms) {
  // Each enabled entry's key, once; an entry listed twice shares its figures.
  KeyIndex keys;
  // One key per enabled entry, duplicates included, whereas `keys` has each key once.
  std::vector<std::string> entry_keys;
  entry_keys.reserve(entries.size());
  for (const EquipmentOeeConfig& entry : entries) {
    if (!entry.enabled) continue;
    std::string key = entry.screen_id + "/" + entry.unit_id;
    // The size before insertion is the next free slot, and a repeated key leaves its first slot in
    // place. Keys A, B, A give slots 0 and 1 and two collected records for three rows.
    keys.try_emplace(key, keys.size());
    entry_keys.push_back(std::move(key));
  }
  std::vector<Collected> collected(keys.size());
  // With no enabled entry the database is not touched and the result is empty.
  if (!keys.empty()) {
    auto& db = engine.connection();
    if (auto done = collect_durations(db, shift_date, shift_filter, keys, collected); !done)
      return std::unexpected(std::move(done.error()));
    // Must come after the durations are assigned, which would otherwise overwrite these additions.
    add_live_parts(engine, shift_date, shift_filter, keys, now_ms, collected);
    if (auto done = collect_counts(db, shift_date, shift_filter, keys, collected); !done)
      return std::unexpected(std::move(done.error()));
  }

  std::vector<OeeEquipmentStat> rows;
  rows.reserve(entry_keys.size());
  const double n = static_cast<double>(shift_factor);
  // Counts enabled entries only. This loop has to skip exactly the entries the first one skipped,
  // or keys would go to the wrong equipment.
  std::size_t next = 0;
  for (const EquipmentOeeConfig& entry : entries) {
    if (!entry.enabled) continue;
    std::string& key = entry_keys[next++];
    // Found before the key is moved into the row on the next statement.
    const Collected& c = collected[keys.find(key)->second];
    rows.push_back(
        equipment_row(entry, std::move(key), c, n, engine, shift_date, shift_id, shift_name));
  }
  return rows;
}

OeeOverview sum_totals(std::span<const OeeEquipmentStat> rows) {
  OeeOverview out;
  if (rows.empty()) return out;
  out.equipment_count = rows.size();
  double availability = 0.0;
  double oee = 0.0;
  double performance = 0.0;
  std::size_t with_performance = 0;
  bool any_counter = false;
  double actual = 0.0;
  double good = 0.0;
  double planned = 0.0;
  for (const OeeEquipmentStat& r : rows) {
    // Based on the current status, so these two counts describe the present even when the rows are
    // for an earlier date.
    if (r.current_status == kStatuses[kRunIndex]) ++out.running_now;
    if (r.current_status == kStatuses[kAlarmIndex]) ++out.alarm_now;
    availability += r.availability;
    oee += r.oee;
    // Averaged over the rows that have a performance: 0.8 and an absent one give 0.8, not 0.4.
    if (r.performance) {
      performance += *r.performance;
      ++with_performance;
    }
    // Plans of equipment that does not count output are left out, since they would lower the
    // achievement rate with no output to set against them.
    if (r.has_output_counter) {
      any_counter = true;
      actual += r.actual_output;
      good += r.good_output;
      planned += r.planned_output;
    }
    out.total_run_sec = quarn_core::saturating_add(out.total_run_sec, r.run_sec);
    out.total_stop_sec = quarn_core::saturating_add(out.total_stop_sec, r.stop_sec);
    out.total_alarm_sec = quarn_core::saturating_add(out.total_alarm_sec, r.alarm_sec);
  }
  // Each equipment weighs the same however long it was recorded: 0.9 and 0.5 average to 0.7.
  const double count = static_cast<double>(rows.size());
  out.availability = round4(availability / count);
  out.oee = round4(oee / count);
  if (with_performance > 0)
    out.performance = round4(performance / static_cast<double>(with_performance));
  // Weighted by output, unlike the means above: 900 good of 1000 and 100 good of 100 give 1000 /
  // 1100 = 0.9091, not 0.95.
  out.quality_rate = actual > 0 ? round4(clamp_unit(good / actual)) : 1.0;
  if (planned > 0 && any_counter) out.achievement_rate = round4(actual / planned);
  out.total_output = round2(actual);
  out.total_planned_output = round2(planned);
  return out;
}

std::optional<OeeSegment> segment_from_row(const Statement& row, const quarn_core::Clock& clock) {
  const auto integer = [&](int col, std::int64_t& to) {
    auto v = row.read_i64(col);
    if (!v) return false;
    to = *v;
    return true;
  };
  const auto text = [&](int col, std::string& to) {
    auto v = row.read_text_view(col);
    // Invalid bytes reject the row here, before the text can reach the summary.
    if (!v || !quarn_core::text::is_valid_utf8(*v)) return false;
    to.assign(*v);
    return true;
  };
  OeeSegment s;
  // The chain stops at the first column that fails; the partly filled segment is then discarded.
  const bool read = integer(0, s.id) && text(1, s.equipment_id) && text(2, s.screen_id) &&
                    text(3, s.unit_id) && text(4, s.device_name) && text(5, s.status) &&
                    integer(6, s.start_ms) && integer(7, s.end_ms) && integer(8, s.duration_sec) &&
                    text(9, s.shift_date) && text(10, s.shift_id) && text(11, s.shift_name);
  if (!read) return std::nullopt;
  s.start_time = quarn_core::format_local_ms(s.start_ms, clock);
  s.end_time = quarn_core::format_local_ms(s.end_ms, clock);
  return s;
}

OeeSummary empty_dashboard(const OeeProjectConfig& config, const std::optional<std::string>& date,
                           const std::optional<std::string>& shift_id,
                           const std::optional<std::string>& screen_id, std::int64_t now_ms,
                           const quarn_core::Clock& clock) {
  // Uses the same scope rules as query_dashboard but needs no engine, so both echo the same date,
  // shift and screen for the same arguments.
  const Scope s = resolve_scope(config, date, shift_id, screen_id, now_ms, clock);
  OeeSummary out = frame(config, s);
  out.overview = sum_totals({});
  // Counts down so that the oldest day comes first and the chosen date last.
  for (int k = kTrendDays - 1; k >= 0; --k)
    out.daily_trend.push_back(trend_day(trend_date(s, k), out.overview));
  return out;
}

Result<OeeSummary> StoredOeeEngine::query_dashboard(const OeeProjectConfig& config,
                                                    const std::optional<std::string>& date,
                                                    const std::optional<std::string>& shift_id,
                                                    const std::optional<std::string>& screen_id,
                                                    std::int64_t now_ms) {
  const Scope s = resolve_scope(config, date, shift_id, screen_id, now_ms, clock_);
  // Declared outside the branch because `entries` may become a span over it and is used until the
  // last trend day is done.
  std::vector<EquipmentOeeConfig> on_screen;
  std::span<const EquipmentOeeConfig> entries = config.equipments;
  if (s.screen_filter) {
    for (const EquipmentOeeConfig& e : config.equipments)
      if (e.screen_id == *s.screen_filter) on_screen.push_back(e);
    entries = on_screen;
  }
  // Applies the same entries, shift and factor to whichever day is passed, so the trend is
  // comparable; today's configuration is also used for past days.
  const auto figures = [&](std::string_view day) {
    return aggregate_equipment(*this, entries, day, s.shift_factor, s.shift_filter, s.shift_id,
                               s.shift_name, now_ms);
  };

  OeeSummary out = frame(config, s);
  auto rows = figures(s.date);
  if (!rows) return std::unexpected(std::move(rows.error()));
  out.equipments = std::move(*rows);
  out.overview = sum_totals(out.equipments);

  out.daily_trend.reserve(kTrendDays);
  // Stops before k = 0, giving six earlier days, each aggregated with its own database queries.
  for (int k = kTrendDays - 1; k > 0; --k) {
    std::string day = trend_date(s, k);
    auto day_rows = figures(day);
    if (!day_rows) return std::unexpected(std::move(day_rows.error()));
    out.daily_trend.push_back(trend_day(std::move(day), sum_totals(*day_rows)));
  }
  // The last trend day is the queried date, already summed.
  out.daily_trend.push_back(trend_day(out.date, out.overview));

  auto recent = recent_segments(*this, s, now_ms);
  if (!recent) return std::unexpected(std::move(recent.error()));
  out.recent_segments = std::move(*recent);
  return out;
}

}  // namespace quarn_history::oee_store
