#pragma once
// The end of every pass: the alarm evaluation (status tags, device statuses,
// the rules, the alarm marks of the snapshots), then history and equipment
// states, then the broadcast. Also the alarm evaluation alone, over the
// stored snapshots, for on-demand reads and re-evaluations. Each step takes
// one lock of the runtime and releases it before the next; screens are
// loaded and snapshots broadcast with none held. Blocking: file and database
// work, for the pool or the collection loop.

#include <optional>
#include <span>
#include <vector>

#include "alarm/engine/active_alarm.hpp"
#include "collect/realtime/screen_live.hpp"
#include "core/screen/screen.hpp"
#include "server/runtime/tick_recorder.hpp"

namespace halvane::runtime {

// Alarms first, since the equipment states read their statuses and
// alarms, then history, equipment states, the evaluated flag and the
// broadcast of the first min(#screens, #snapshots) snapshots. The live values
// are built only under the names the rules, history groups, equipment and
// status tags read (the calculated tags and their inputs with them), each as
// evaluate_calc_tags gives it.
void record_tick(CollectRuntime& runtime, std::span<const quarn_core::screen::Screen> screens,
                 std::vector<quarn_collect::realtime::ScreenLive>& snapshots,
                 const PassFiles& files);

// With screens and snapshots, their statuses and marks are written into the
// caller's snapshots and stored; the caller broadcasts. Without, the stored
// snapshot of every project screen is marked, stored and broadcast here.
// Without rules the engine is not evaluated; its active alarms still apply.
AlarmTickOutput evaluate_alarms(CollectRuntime& runtime,
                                std::span<const quarn_core::tag_table::TagDef> tags,
                                const AlarmRules* rules,
                                std::optional<ScreensAndSnapshots> screens_and_snapshots);

// Rewrites the alarm state of one snapshot from the active alarms: the marks
// of tagged points, the units' `has_alarm` and the alarm list. Marks and list
// entries of untagged points stay as the snapshot builder set them.
void device_point_map(const quarn_core::screen::Screen& screen,
                      quarn_collect::realtime::ScreenLive& snapshot,
                      std::span<const quarn_alarm::engine::ActiveAlarm> alarms);

// The recorder the server runs with: the two calls above.
class EngineTickRecorder final : public TickRecorder {
 public:
  void record_tick(CollectRuntime& runtime, std::span<const quarn_core::screen::Screen> screens,
                   std::vector<quarn_collect::realtime::ScreenLive>& snapshots,
                   const PassFiles& files) override;
  AlarmTickOutput evaluate_alarms(
      CollectRuntime& runtime, std::span<const quarn_core::tag_table::TagDef> tags,
      const AlarmRules* rules, std::optional<ScreensAndSnapshots> screens_and_snapshots) override;
};

}  // namespace halvane::runtime
