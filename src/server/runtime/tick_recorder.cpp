/*
 * The recorder that does nothing: snapshots are left as they came, and alarm evaluation returns no
 * statuses, values, active alarms or stored snapshots, whatever rules it is given.
 */
#include "server/runtime/tick_recorder.hpp"

namespace halvane::runtime {

void NullTickRecorder::record_tick(
    CollectRuntime& /*runtime*/, std::span<const quarn_core::screen::Screen> /*screens*/,
    std::vector<quarn_collect::realtime::ScreenLive>& /*snapshots*/, const PassFiles& /*files*/) {}

AlarmTickOutput NullTickRecorder::evaluate_alarms(
    CollectRuntime& /*runtime*/, std::span<const quarn_core::tag_table::TagDef> /*tags*/,
    const AlarmRules* /*rules*/,
    std::optional<ScreensAndSnapshots> /*screens_and_snapshots*/) {
  return {};
}

}  // namespace halvane::runtime
