#include "server/runtime/stores.hpp"

namespace halvane::runtime {

namespace {

class NullAlarmEngine final : public AlarmEngine {
 public:
  std::vector<quarn_alarm::engine::ActiveAlarm> active_alarms() const override { return {}; }
};
class NullHistoryEngine final : public HistoryEngine {};
class NullSessionStore final : public SessionStore {};

class NullOeeEngine final : public OeeEngine {
 public:
  quarn_core::Status flush_open_segments() override { return {}; }
};

}  // namespace

StoreOpeners StoreOpeners::null_stores() {
  using quarn_core::Result;
  StoreOpeners o;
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
