#pragma once
// The stores the server opens at start-up, each behind an interface so that
// the start-up and its fallbacks stand before the stores themselves exist.
// Until a store's subsystem provides the real one, a null implementation
// serves: it opens without touching the disk and keeps nothing.

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "alarm/engine/active_alarm.hpp"
#include "core/error.hpp"

namespace halvane::runtime {

// The alarm engine over its database (data/alarms.sqlite, or in memory).
class AlarmEngine {
 public:
  virtual ~AlarmEngine() = default;
  // Copies of the alarms active now, in the engine's order.
  [[nodiscard]] virtual std::vector<quarn_alarm::engine::ActiveAlarm> active_alarms() const = 0;
};

// The history engine over its folder of daily databases.
class HistoryEngine {
 public:
  virtual ~HistoryEngine() = default;
};

// The equipment-statistics engine over data/oee.sqlite (or in memory).
class OeeEngine {
 public:
  virtual ~OeeEngine() = default;
  // Closes every open equipment-state segment; called once at the end of serving.
  [[nodiscard]] virtual quarn_core::Status flush_open_segments() = 0;
};

// The chat session store over agent-sessions.sqlite.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
};

// How each store is opened. Every opener reports its failure as an error
// value; the start-up decides on the fallback.
struct StoreOpeners {
  // The alarm database at a path and the engine over it.
  std::function<quarn_core::Result<std::unique_ptr<AlarmEngine>>(const std::filesystem::path&)>
      alarms;
  std::function<quarn_core::Result<std::unique_ptr<AlarmEngine>>()> alarms_in_memory;
  // The history engine over a folder.
  std::function<quarn_core::Result<std::unique_ptr<HistoryEngine>>(const std::filesystem::path&)>
      history;
  std::function<quarn_core::Result<std::unique_ptr<OeeEngine>>(const std::filesystem::path&)> oee;
  std::function<quarn_core::Result<std::unique_ptr<OeeEngine>>()> oee_in_memory;
  // The session store of a data directory.
  std::function<quarn_core::Result<std::shared_ptr<SessionStore>>(const std::filesystem::path&)>
      sessions;

  // The null implementations; they never fail.
  [[nodiscard]] static StoreOpeners null_stores();
};

}  // namespace halvane::runtime
