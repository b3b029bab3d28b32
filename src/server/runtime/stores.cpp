/*
 * Fills each opener with a lambda that ignores any path it is given and returns a newly made null
 * store, so the same calls work with no database or folder behind them. No store is built until
 * its opener is called, and two calls give two separate objects.
 */
#include "server/runtime/stores.hpp"

namespace halvane::runtime {

StoreOpeners StoreOpeners::null_stores() {
  using quarn_agent::store::NullSessionStore;
  using quarn_alarm::engine::NullAlarmEngine;
  using quarn_core::Result;
  using quarn_history::history_store::NullHistoryEngine;
  using quarn_history::oee_store::NullOeeEngine;
  StoreOpeners o;
  // The pointer to the null engine converts to one of the interface type and then to a successful
  // Result.
  o.alarms = [](const std::filesystem::path&) -> Result<std::unique_ptr<AlarmEngine>> {
    return std::make_unique<NullAlarmEngine>();
  };
  o.alarms_in_memory = []() -> Result<std::unique_ptr<AlarmEngine>> {
    return std::make_unique<NullAlarmEngine>();
  };
  o.history = [](const std::filesystem::path&) -> Result<std::unique_ptr<HistoryEngine>> {
    return std::make_unique<NullHistoryEngine>();
  };
  o.oee = [](const std::filesystem::path&) -> Result<std::unique_ptr<OeeEngine>> {
    return std::make_unique<NullOeeEngine>();
  };
  o.oee_in_memory = []() -> Result<std::unique_ptr<OeeEngine>> {
    return std::make_unique<NullOeeEngine>();
  };
  o.sessions = [](const std::filesystem::path&) -> Result<std::shared_ptr<SessionStore>> {
    return std::make_shared<NullSessionStore>();
  };
  return o;
}

}  // namespace halvane::runtime
