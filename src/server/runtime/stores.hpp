#pragma once
// The stores the server opens at start-up. Each store's interface and its
// null implementation live in the store's own library; until a subsystem
// provides the real store, the null one serves.

#include <filesystem>
#include <functional>
#include <memory>

#include "agent/store/session_store.hpp"
#include "alarm/engine/alarm_engine.hpp"
#include "core/error.hpp"
#include "history/history_store/history_engine.hpp"
#include "history/oee_store/oee_engine.hpp"

namespace halvane::runtime {

using quarn_agent::store::SessionStore;
using quarn_alarm::engine::AlarmEngine;
using quarn_history::history_store::HistoryEngine;
using quarn_history::oee_store::OeeEngine;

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
