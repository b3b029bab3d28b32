#pragma once
// The server's recording step until alarm evaluation, history and equipment
// statistics are driven from the pass: it marks the alarms as evaluated and
// publishes every snapshot of the pass to the screen's live sessions.

#include "server/runtime/tick_recorder.hpp"

namespace halvane::runtime {

class LiveTickRecorder final : public TickRecorder {
 public:
  void record_tick(CollectRuntime& runtime, std::span<const quarn_core::screen::Screen> screens,
                   std::vector<quarn_collect::realtime::ScreenLive>& snapshots,
                   std::span<const quarn_core::tag_table::TagDef> tags,
                   const std::optional<AlarmRules>& rules,
                   const std::optional<HistoryGroups>& history_groups,
                   const std::optional<quarn_core::oee::OeeProjectConfig>& oee_config) override;
  // Evaluates nothing yet.
  AlarmTickOutput evaluate_alarms(
      CollectRuntime& runtime, std::span<const quarn_core::tag_table::TagDef> tags,
      const std::optional<AlarmRules>& rules,
      std::optional<ScreensAndSnapshots> screens_and_snapshots) override;
};

}  // namespace halvane::runtime
