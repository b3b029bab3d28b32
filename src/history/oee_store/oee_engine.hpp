#pragma once
// The equipment-statistics engine as the server holds it, behind the engine
// lock. The null engine serves test harnesses that want no files: it opens
// without touching the disk and keeps nothing. The engine over the database
// is StoredOeeEngine (stored_oee_engine.hpp).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/oee/config.hpp"
#include "core/tag_table/live_value.hpp"
#include "core/warn_sink.hpp"
#include "history/oee_store/bound_equipment.hpp"
#include "history/oee_store/summary.hpp"

namespace quarn_history::oee_store {

// Equipment key ("<screen id>/<unit id>") to the status word the tick's alarm
// evaluation derived from the unit's status tag.
using DeviceStatuses = std::map<std::string, std::string>;
// Equipment keys of the active alarms that name a device.
using AlarmDevices = std::set<std::string>;

class OeeEngine {
 public:
  virtual ~OeeEngine() = default;
  // Records one collection tick: the status of every enabled equipment, its
  // open state segment and the counts of the tick's shift, in one
  // transaction. `now_ms` is the tick's wall time.
  [[nodiscard]] virtual quarn_core::Status record_tick(
      const quarn_core::oee::OeeProjectConfig& config, const DeviceStatuses& device_statuses,
      const AlarmDevices& alarm_devices, const quarn_core::tag_table::LiveValues& values,
      std::int64_t now_ms) = 0;
  // The same tick over bound equipment, reading the signals by number from
  // `cells`. By default the values the equipment reads are gathered by name
  // for record_tick above.
  [[nodiscard]] virtual quarn_core::Status record_tick_bound(
      const BoundEquipment& equipment, const DeviceStatuses& device_statuses,
      const AlarmDevices& alarm_devices, quarn_core::tag_table::LiveCells cells,
      std::int64_t now_ms);
  // Writes the live end of every open equipment-state segment; called once
  // at the end of serving.
  [[nodiscard]] virtual quarn_core::Status flush_open_segments() = 0;
  // The dashboard of one shift date: the trimmed `date` ("%Y-%m-%d", else the
  // local date of `now_ms`), one shift or the whole day ("all", blank or
  // absent), one screen or all. Reads only; the open segments count up to
  // `now_ms`.
  [[nodiscard]] virtual quarn_core::Result<OeeSummary> query_dashboard(
      const quarn_core::oee::OeeProjectConfig& config, const std::optional<std::string>& date,
      const std::optional<std::string>& shift_id, const std::optional<std::string>& screen_id,
      std::int64_t now_ms) = 0;
};

class NullOeeEngine final : public OeeEngine {
 public:
  [[nodiscard]] quarn_core::Status record_tick(const quarn_core::oee::OeeProjectConfig& config,
                                               const DeviceStatuses& device_statuses,
                                               const AlarmDevices& alarm_devices,
                                               const quarn_core::tag_table::LiveValues& values,
                                               std::int64_t now_ms) override;
  [[nodiscard]] quarn_core::Status record_tick_bound(const BoundEquipment& equipment,
                                                     const DeviceStatuses& device_statuses,
                                                     const AlarmDevices& alarm_devices,
                                                     quarn_core::tag_table::LiveCells cells,
                                                     std::int64_t now_ms) override;
  [[nodiscard]] quarn_core::Status flush_open_segments() override;
  // The frame of the configuration's dashboard with nothing recorded: no
  // equipment rows, zero totals, seven empty trend days.
  [[nodiscard]] quarn_core::Result<OeeSummary> query_dashboard(
      const quarn_core::oee::OeeProjectConfig& config, const std::optional<std::string>& date,
      const std::optional<std::string>& shift_id, const std::optional<std::string>& screen_id,
      std::int64_t now_ms) override;
};

// What an engine is handed by its owner.
struct EngineDeps {
  // Local dates and "now" for unrepresentable instants; the system clock when
  // null. It must outlive the engine.
  const quarn_core::Clock* clock = nullptr;
  // Warnings of failures the engine carries on past; dropped when empty.
  quarn_core::WarnSink warn;
};

// The null engine, whatever the path.
[[nodiscard]] quarn_core::Result<std::unique_ptr<OeeEngine>> open(
    const std::filesystem::path& path);
[[nodiscard]] quarn_core::Result<std::unique_ptr<OeeEngine>> open_in_memory();

// The engine over the database at `path`, or over a private one in memory.
[[nodiscard]] quarn_core::Result<std::unique_ptr<OeeEngine>> open_stored(
    const std::filesystem::path& path, EngineDeps deps = {});
[[nodiscard]] quarn_core::Result<std::unique_ptr<OeeEngine>> open_stored_in_memory(
    EngineDeps deps = {});

}  // namespace quarn_history::oee_store
