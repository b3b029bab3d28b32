#include "history/oee_store/oee_engine.hpp"

#include "history/oee_store/dashboard.hpp"

namespace quarn_history::oee_store {

quarn_core::Status NullOeeEngine::record_tick(const quarn_core::oee::OeeProjectConfig&,
                                              const DeviceStatuses&, const AlarmDevices&,
                                              const quarn_core::tag_table::LiveValues&,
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
