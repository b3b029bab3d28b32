/*
 * Adapts a tick over bound equipment to the by-name record_tick, and supplies an engine that
 * records nothing. An engine that implements only record_tick gets the bound form through the base
 * class, at the cost of building a value map each tick. NullOeeEngine overrides both forms, so it
 * skips that work, and the two open functions here hand it out.
 */
#include "history/oee_store/oee_engine.hpp"

#include "history/oee_store/dashboard.hpp"

#include "core/text/white_space.hpp"

namespace quarn_history::oee_store {

quarn_core::Status NullOeeEngine::record_tick(const quarn_core::oee::OeeProjectConfig&,
                                              const DeviceStatuses&, const AlarmDevices&,
                                              const quarn_core::tag_table::LiveValues&,
                                              std::int64_t) {
  return {};
}

quarn_core::Status OeeEngine::record_tick_bound(const BoundEquipment& equipment,
                                                const DeviceStatuses& device_statuses,
                                                const AlarmDevices& alarm_devices,
                                                quarn_core::tag_table::LiveCells cells,
                                                std::int64_t now_ms) {
  quarn_core::tag_table::LiveValues values;
  for (std::size_t i = 0; i < equipment.equipments.size(); ++i)
    for (std::size_t s = 0; s < kSignals; ++s) {
      const auto& cell = equipment.equipments[i][s];
      // An unbound signal or an empty cell adds no entry, so record_tick finds that tag missing
      // rather than holding an old value.
      if (!cell || !cells[*cell]) continue;
      // Row i of the bound cells must belong to equipment i of the configuration, and a bound
      // signal must have its tag set, since the tag is dereferenced unchecked.
      const auto& tag = signal_tag(equipment.config->equipments[i], static_cast<Signal>(s));
      // The key is the trimmed tag name. Two signals that name the same tag share one entry.
      values.insert_or_assign(std::string(quarn_core::text::trim(*tag)), *cells[*cell]);
    }
  return record_tick(*equipment.config, device_statuses, alarm_devices, values, now_ms);
}

quarn_core::Status NullOeeEngine::record_tick_bound(const BoundEquipment&, const DeviceStatuses&,
                                                    const AlarmDevices&,
                                                    quarn_core::tag_table::LiveCells,
                                                    std::int64_t) {
  return {};
}

quarn_core::Status NullOeeEngine::flush_open_segments() { return {}; }

quarn_core::Result<OeeSummary> NullOeeEngine::query_dashboard(
    const quarn_core::oee::OeeProjectConfig& config, const std::optional<std::string>& date,
    const std::optional<std::string>& shift_id, const std::optional<std::string>& screen_id,
    std::int64_t now_ms) {
  return empty_dashboard(config, date, shift_id, screen_id, now_ms);
}

quarn_core::Result<std::unique_ptr<OeeEngine>> open(const std::filesystem::path&) {
  return std::make_unique<NullOeeEngine>();
}

quarn_core::Result<std::unique_ptr<OeeEngine>> open_in_memory() {
  return std::make_unique<NullOeeEngine>();
}

}  // namespace quarn_history::oee_store
