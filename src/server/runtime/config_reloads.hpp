#pragma once
// Reloads of project/alarms.json, history.json and oee.json on every use, so
// that an edit counts at once: each file is read only when it changed (the
// runtime's file cache), so a reload of an unchanged file costs a stat. A
// file that no longer reads keeps its last good content in force; the
// failure is logged when it starts or its text changes, and kept for the
// endpoints that show it. A missing file is seeded.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/alarm/rule.hpp"
#include "core/history/group.hpp"
#include "core/oee/config.hpp"

namespace halvane::runtime {

struct CollectRuntime;

// Each returns what it read, else the last good content, else null when the
// file never read since start-up. Shared with the cache: never changed.
std::shared_ptr<const std::vector<quarn_core::alarm::AlarmRule>> reload_alarm_rules(
    CollectRuntime& runtime);
std::shared_ptr<const std::vector<quarn_core::history::HistoryGroup>> reload_history_config(
    CollectRuntime& runtime);
std::shared_ptr<const quarn_core::oee::OeeProjectConfig> reload_oee_config(
    CollectRuntime& runtime);

// The full text of the failure of the last OEE reload; none after a good one.
[[nodiscard]] std::optional<std::string> oee_config_error(CollectRuntime& runtime);
// The same for the history groups.
[[nodiscard]] std::optional<std::string> history_config_error(CollectRuntime& runtime);

}  // namespace halvane::runtime
