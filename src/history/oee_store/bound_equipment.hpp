#pragma once
// The signal tags of the equipment, resolved once per version of the
// configuration and of the numbering of the live values, so that a tick
// reads them by number. Borrows the configuration, which must outlive it.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/oee/config.hpp"
#include "core/tag_table/live_value.hpp"

namespace quarn_history::oee_store {

// Run, stop, alarm, output and reject tag, in that order.
enum class Signal : std::uint8_t { run, stop, alarm, output, reject };
inline constexpr std::size_t kSignals = 5;

// The cell of each signal tag, trimmed; none for an absent or blank tag.
using EquipmentCells = std::array<std::optional<std::uint32_t>, kSignals>;

struct BoundEquipment {
  const quarn_core::oee::OeeProjectConfig* config = nullptr;  // never null once bound
  std::vector<EquipmentCells> equipments;                     // as config->equipments
};

// The tag of one signal of `entry`.
[[nodiscard]] const std::optional<std::string>& signal_tag(
    const quarn_core::oee::EquipmentOeeConfig& entry, Signal signal);

// `cell_of` numbers each trimmed tag; a tag without a number reads as no value.
[[nodiscard]] BoundEquipment bind_equipment(const quarn_core::oee::OeeProjectConfig& config,
                                            const quarn_core::tag_table::CellNumberOf& cell_of);

}  // namespace quarn_history::oee_store
