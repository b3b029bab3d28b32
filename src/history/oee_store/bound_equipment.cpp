/*
 * Resolves the signal tags of each configured equipment to cell numbers once, so that later reads
 * can go by number instead of name. signal_tag maps a signal to its configured tag, and
 * bind_equipment looks that tag up for every signal.
 */
#include "history/oee_store/bound_equipment.hpp"

#include <string_view>

#include "core/text/white_space.hpp"

namespace quarn_history::oee_store {

const std::optional<std::string>& signal_tag(const quarn_core::oee::EquipmentOeeConfig& entry,
                                             Signal signal) {
  switch (signal) {
    case Signal::run: return entry.run_tag;
    case Signal::stop: return entry.stop_tag;
    case Signal::alarm: return entry.alarm_tag;
    case Signal::output: return entry.output_tag;
    case Signal::reject: return entry.reject_tag;
  }
  return entry.run_tag;
}

BoundEquipment bind_equipment(const quarn_core::oee::OeeProjectConfig& config,
                              const quarn_core::tag_table::CellNumberOf& cell_of) {
  BoundEquipment out;
  // Only the address is kept, so `config` must outlive the result and stay in place.
  out.config = &config;
  out.equipments.reserve(config.equipments.size());
  for (const auto& entry : config.equipments) {
    EquipmentCells cells;
    for (std::size_t s = 0; s < kSignals; ++s) {
      // The loop relies on the signals being numbered from 0 up to kSignals.
      const auto& tag = signal_tag(entry, static_cast<Signal>(s));
      if (!tag) continue;
      const std::string_view name = quarn_core::text::trim(*tag);
      // A blank tag counts as unset and is never looked up.
      if (!name.empty()) cells[s] = cell_of(name);
    }
    // Added even when no tag is set, so positions match those in config.equipments.
    out.equipments.push_back(cells);
  }
  return out;
}

}  // namespace quarn_history::oee_store
