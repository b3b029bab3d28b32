#pragma once
// What a collection pass hands its results to: alarm evaluation, history and
// equipment-state recording and the broadcast to the screen sessions. The
// runtime holds one recorder for its whole life: the server's is
// EngineTickRecorder (alarm_tick.hpp); the null recorder, evaluating and
// recording nothing, serves runtimes built without one.

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "alarm/engine/active_alarm.hpp"
#include "collect/realtime/screen_live.hpp"
#include "core/alarm/rule.hpp"
#include "core/history/group.hpp"
#include "core/oee/config.hpp"
#include "core/screen/screen.hpp"
#include "core/tag_table/live_value.hpp"
#include "core/tag_table/tag_def.hpp"
#include "server/runtime/pass_files.hpp"

namespace halvane::runtime {

struct CollectRuntime;


// The screens of a pass and their snapshots, one per screen in the same order.
struct ScreensAndSnapshots {
  std::span<const quarn_core::screen::Screen> screens;
  std::span<quarn_collect::realtime::ScreenLive> snapshots;
};

struct AlarmTickOutput {
  // Device key ("<screen id>/<unit id>") to its status word.
  std::map<std::string, std::string> device_statuses;
  quarn_core::tag_table::LiveValues values;
  std::vector<quarn_alarm::engine::ActiveAlarm> active_alarms;  // in the engine's order
  // With screens and snapshots: each finished snapshot as the store now
  // shares it, in the same order.
  std::vector<std::shared_ptr<const quarn_collect::realtime::ScreenLive>> stored;
};

class TickRecorder {
 public:
  virtual ~TickRecorder() = default;

  // The end of every pass that stands: may amend `snapshots` (alarm marks)
  // before the pass returns them.
  virtual void record_tick(CollectRuntime& runtime,
                           std::span<const quarn_core::screen::Screen> screens,
                           std::vector<quarn_collect::realtime::ScreenLive>& snapshots,
                           const PassFiles& files) = 0;

  // Without screens and snapshots the latest stored snapshots are used;
  // without rules (null) none is evaluated.
  virtual AlarmTickOutput evaluate_alarms(
      CollectRuntime& runtime, std::span<const quarn_core::tag_table::TagDef> tags,
      const AlarmRules* rules, std::optional<ScreensAndSnapshots> screens_and_snapshots) = 0;
};

class NullTickRecorder final : public TickRecorder {
 public:
  void record_tick(CollectRuntime& runtime, std::span<const quarn_core::screen::Screen> screens,
                   std::vector<quarn_collect::realtime::ScreenLive>& snapshots,
                   const PassFiles& files) override;
  AlarmTickOutput evaluate_alarms(
      CollectRuntime& runtime, std::span<const quarn_core::tag_table::TagDef> tags,
      const AlarmRules* rules, std::optional<ScreensAndSnapshots> screens_and_snapshots) override;
};

}  // namespace halvane::runtime
