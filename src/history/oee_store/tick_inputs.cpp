/*
 * Turns live tag values into an on/off answer or a counter increase, and writes state segments as
 * rows. The overloads that take a tag name find its record through tag_value and pass it to the
 * pointer overloads, so both ways follow one rule. The only state carried from one reading to the
 * next is the caller's `last`, which counter_delta updates in place.
 */
#include "history/oee_store/tick_inputs.hpp"

#include <algorithm>
#include <cmath>

#include "core/saturating.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/white_space.hpp"

namespace quarn_history::oee_store {

namespace {

using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;
using quarn_core::tag_table::LiveValue;
using quarn_core::tag_table::LiveValues;

constexpr double kActiveEpsilon = 1e-9;
constexpr std::string_view kActiveWords[] = {"1", "on", "run", "true", "alarm"};

constexpr std::string_view kInsertSegment =
    "INSERT INTO equipment_state_segments (equipment_id, screen_id, unit_id, device_name, "
    "status, start_ms, end_ms, duration_sec, shift_date, shift_id, shift_name) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// The value of a record that is there and good.
const PointValue* good_value(const LiveValue* live) {
  // The result points into the record itself, so it is good only while that record stays in place
  // and unchanged.
  if (!live || live->quality != PointQuality::good || !live->value) return nullptr;
  return &*live->value;
}

}  // namespace

const LiveValue* tag_value(const std::optional<std::string>& tag, const LiveValues& values) {
  if (!tag) return nullptr;
  const std::string_view name = quarn_core::text::trim(*tag);
  if (name.empty()) return nullptr;
  const auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

bool signal_active(const std::optional<std::string>& tag, const LiveValues& values) {
  return signal_active(tag_value(tag, values));
}

bool signal_active(const LiveValue* live) {
  const PointValue* v = good_value(live);
  if (!v) return false;
  if (const bool* b = v->if_bool()) return *b;
  // The finite test is needed because an infinity would pass the comparison. The bound itself is
  // still off: exactly 1e-9 is inactive.
  if (const double* n = v->if_number()) return std::isfinite(*n) && std::abs(*n) > kActiveEpsilon;
  if (const std::string* t = v->if_text()) {
    // Compared without a lower-cased copy: a long text costs no allocation.
    const std::string_view word = quarn_core::text::trim(*t);
    return std::ranges::any_of(kActiveWords, [&](std::string_view active) {
      return quarn_core::text::ascii_iequals(word, active);
    });
  }
  return false;
}

double counter_delta(const std::optional<std::string>& tag, const LiveValues& values,
                     std::optional<double>& last) {
  return counter_delta(tag_value(tag, values), last);
}

double counter_delta(const LiveValue* live, std::optional<double>& last) {
  const PointValue* v = good_value(live);
  if (!v) return 0;
  const double* n = v->if_number();
  if (!n || !std::isfinite(*n) || *n < 0) return 0;
  const double x = *n + 0.0;  // -0 becomes 0
  if (!last) {
    last = x;
    return 0;
  }
  // After 100, a reading of 130 gives 30; a restarted counter that then shows 5 gives 5, not -125.
  // `last` moves either way, so no increase is counted twice.
  const double delta = x >= *last ? x - *last : x;
  last = x;
  return delta;
}

std::int64_t segment_duration_sec(std::int64_t start_ms, std::int64_t end_ms) {
  // From 1000 to 2999 is 1999 ms and gives 1. The subtraction saturates, so instants at the far
  // ends of the range cannot overflow.
  return std::max<std::int64_t>(quarn_core::saturating_sub(end_ms, start_ms), 0) / 1000;
}

quarn_core::Result<std::int64_t> insert_segment(quarn_core::sqlite::Connection& db,
                                                const quarn_core::oee::EquipmentOeeConfig& entry,
                                                std::string_view key, std::string_view status,
                                                std::int64_t start_ms, std::int64_t end_ms,
                                                const ShiftSlot& slot) {
  // Arguments bind by position, ?1 to ?11, so their order has to follow the column list of the
  // statement.
  auto done = db.execute(kInsertSegment, key, entry.screen_id, entry.unit_id, entry.device_name,
                         status, start_ms, end_ms, segment_duration_sec(start_ms, end_ms),
                         slot.shift_date, slot.shift_id, slot.shift_name);
  if (!done) return std::unexpected(std::move(done.error()));
  // Has to be read before another insert on this connection, which would replace it.
  return db.last_insert_rowid();
}

}  // namespace quarn_history::oee_store
