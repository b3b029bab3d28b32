#pragma once
// How one collection tick's live values and rows become equipment
// statistics: the reading of status signals and counters, and the insert of
// a state segment. Only values of quality `good` count.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/oee/equipment.hpp"
#include "core/sqlite/connection.hpp"
#include "core/tag_table/live_value.hpp"
#include "history/oee_store/shift_slot.hpp"

namespace quarn_history::oee_store {

// Whether the tag's value says "on": a true boolean, a finite number beyond
// 1e-9 either side of 0, or a text that is "1", "on", "run", "true" or
// "alarm" once trimmed, in any ASCII case. An absent or blank tag, an unknown
// name and any quality but `good` are inactive.
[[nodiscard]] bool signal_active(const std::optional<std::string>& tag,
                                 const quarn_core::tag_table::LiveValues& values);

// The same over the tag's record, null when the tick holds none.
[[nodiscard]] bool signal_active(const quarn_core::tag_table::LiveValue* value);

// The increase of a counter since `last`, which it then holds. The first
// reading only sets `last`; a reading below `last` is a reset and counts in
// full. A reading that is not a finite number of 0 or more, or not `good`,
// counts 0 and leaves `last` as it was.
[[nodiscard]] double counter_delta(const std::optional<std::string>& tag,
                                   const quarn_core::tag_table::LiveValues& values,
                                   std::optional<double>& last);
[[nodiscard]] double counter_delta(const quarn_core::tag_table::LiveValue* value,
                                   std::optional<double>& last);

// The record of `tag`, trimmed, in `values`; null for an absent or blank tag
// or an unknown name.
[[nodiscard]] const quarn_core::tag_table::LiveValue* tag_value(
    const std::optional<std::string>& tag, const quarn_core::tag_table::LiveValues& values);

// Inserts one row of equipment_state_segments; its id.
[[nodiscard]] quarn_core::Result<std::int64_t> insert_segment(
    quarn_core::sqlite::Connection& db, const quarn_core::oee::EquipmentOeeConfig& entry,
    std::string_view key, std::string_view status, std::int64_t start_ms, std::int64_t end_ms,
    const ShiftSlot& slot);

// Whole seconds from `start_ms` to `end_ms`, 0 when the end is not later.
[[nodiscard]] std::int64_t segment_duration_sec(std::int64_t start_ms, std::int64_t end_ms);

}  // namespace quarn_history::oee_store
