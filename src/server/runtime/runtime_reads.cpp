#include "server/runtime/runtime_reads.hpp"

#include "server/runtime/collect_runtime.hpp"

namespace halvane::runtime {

CollectConfig collect_config(const CollectRuntime& runtime) { return *runtime.config.read(); }

std::vector<quarn_alarm::engine::ActiveAlarm> active_alarms(CollectRuntime& runtime) {
  const auto engine = runtime.alarms.lock();
  if (!*engine) return {};
  return (*engine)->active_alarms();
}

}  // namespace halvane::runtime
