/*
 * Marks the alarms as evaluated, then hands each snapshot to broadcast_changes under the id of the
 * screen at the same index; the alarm hook returns an empty result.
 */
#include "server/runtime/live_recorder.hpp"

#include <algorithm>

#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/screen_subscription.hpp"

namespace halvane::runtime {

void LiveTickRecorder::record_tick(
    CollectRuntime& runtime, std::span<const quarn_core::screen::Screen> screens,
    std::vector<quarn_collect::realtime::ScreenLive>& snapshots,
    std::span<const quarn_core::tag_table::TagDef> /*tags*/,
    const std::optional<AlarmRules>& /*rules*/,
    const std::optional<HistoryGroups>& /*history_groups*/,
    const std::optional<quarn_core::oee::OeeProjectConfig>& /*oee_config*/) {
  runtime.alarms_evaluated.store(true);
  // Screens and snapshots are paired by position, so the shorter list sets the bound: 3 screens
  // with 2 snapshots publish 2, and neither list is indexed past its end.
  const std::size_t n = std::min(screens.size(), snapshots.size());
  for (std::size_t i = 0; i < n; ++i) broadcast_changes(runtime, screens[i].id, snapshots[i]);
}

AlarmTickOutput LiveTickRecorder::evaluate_alarms(
    CollectRuntime& /*runtime*/, std::span<const quarn_core::tag_table::TagDef> /*tags*/,
    const std::optional<AlarmRules>& /*rules*/,
    std::optional<ScreensAndSnapshots> /*screens_and_snapshots*/) {
  return {};
}

}  // namespace halvane::runtime
