#pragma once
// The equipment-statistics dashboard: per-equipment figures of one shift date
// (one shift or the whole day), their totals, and the reading of recent state
// segments. Everything here only reads, under the engine's lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/oee/config.hpp"
#include "core/sqlite/connection.hpp"
#include "history/oee_store/summary.hpp"

namespace quarn_history::oee_store {

class StoredOeeEngine;

inline constexpr std::string_view kAllShifts = "all";
inline constexpr std::string_view kAllShiftsName = "全天汇总";
inline constexpr std::string_view kAllScreens = "all";
inline constexpr std::string_view kNoStatus = "unknown";
// At most this many recent segments are listed, newest start first.
inline constexpr std::int64_t kRecentSegmentLimit = 80;
// The trend covers the queried date and the days before it.
inline constexpr int kTrendDays = 7;

// One row per enabled entry of `entries`, in their order, for `shift_date`
// ("YYYY-MM-DD"): seconds per status from the stored segments plus the part
// of the open segments not yet written (up to `now_ms`), the shift's counts,
// and the ratios. `shift_factor` multiplies the planned time and output (the
// number of shifts of a whole day); `shift_filter` keeps one shift's rows.
// Fails only with the database's error.
[[nodiscard]] quarn_core::Result<std::vector<OeeEquipmentStat>> aggregate_equipment(
    StoredOeeEngine& engine, std::span<const quarn_core::oee::EquipmentOeeConfig> entries,
    std::string_view shift_date, std::int64_t shift_factor,
    const std::optional<std::string>& shift_filter, std::string_view shift_id,
    std::string_view shift_name, std::int64_t now_ms);

// The overview of the rows: counts, mean ratios, and the output figures of
// the rows that count output. Without rows every figure is 0 and the two
// optional ratios are absent.
[[nodiscard]] OeeOverview sum_totals(std::span<const OeeEquipmentStat> rows);

// The segment of the current row of a statement that selects id,
// equipment_id, screen_id, unit_id, device_name, status, start_ms, end_ms,
// duration_sec, shift_date, shift_id, shift_name in that order. Integers must
// be stored as integers and texts as valid UTF-8 text; a row with any other
// value gives nothing, so a damaged row is left out rather than failing the
// list.
[[nodiscard]] std::optional<OeeSegment> segment_from_row(
    const quarn_core::sqlite::Statement& row,
    const quarn_core::Clock& clock = quarn_core::system_clock());

// The dashboard of `config` with nothing recorded: the chosen date, shift and
// screen, the configured shifts, zero totals and seven empty trend days.
[[nodiscard]] OeeSummary empty_dashboard(
    const quarn_core::oee::OeeProjectConfig& config, const std::optional<std::string>& date,
    const std::optional<std::string>& shift_id, const std::optional<std::string>& screen_id,
    std::int64_t now_ms, const quarn_core::Clock& clock = quarn_core::system_clock());

}  // namespace quarn_history::oee_store
