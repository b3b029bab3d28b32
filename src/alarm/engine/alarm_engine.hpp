#pragma once
// The alarm engine over its database (data/alarms.sqlite, or in memory), as
// the server holds it. Until the real engine exists the null engine serves:
// it opens without touching the disk and keeps nothing.

#include <filesystem>
#include <memory>
#include <vector>

#include "alarm/engine/active_alarm.hpp"
#include "core/error.hpp"

namespace quarn_alarm::engine {

class AlarmEngine {
 public:
  virtual ~AlarmEngine() = default;
  // Copies of the alarms active now, in the engine's order.
  [[nodiscard]] virtual std::vector<ActiveAlarm> active_alarms() const = 0;
};

class NullAlarmEngine final : public AlarmEngine {
 public:
  [[nodiscard]] std::vector<ActiveAlarm> active_alarms() const override;
};

// The engine over the database at `path`; the null engine for now.
[[nodiscard]] quarn_core::Result<std::unique_ptr<AlarmEngine>> open(
    const std::filesystem::path& path);
// The engine over a database in memory; the null engine for now.
[[nodiscard]] quarn_core::Result<std::unique_ptr<AlarmEngine>> open_in_memory();

}  // namespace quarn_alarm::engine
