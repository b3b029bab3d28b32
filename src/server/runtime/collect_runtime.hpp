#pragma once
// The record the collection loop, the data-source, channel, alarm, history
// and OEE endpoints and the screen WebSocket sessions share. Built once at
// start-up and never replaced; each part sits behind its own lock.
//
// Other names for the same fields: collect_wake = wake,
// screen_subscriptions = subscriptions, screen_channels = live,
// channel_runtime = channel_status, tag_list_active_until = tag_view_until,
// last_alarm_rules = alarm_rules, last_history_config = history_config,
// last_oee_config = oee_config, ulto_link = gateway.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "alarm/engine/alarm_engine.hpp"
#include "collect/realtime/realtime_store.hpp"
#include "core/alarm/rule.hpp"
#include "core/clock.hpp"
#include "core/fs/file_commit.hpp"
#include "core/history/group.hpp"
#include "core/oee/config.hpp"
#include "history/history_store/history_engine.hpp"
#include "history/oee_store/oee_engine.hpp"
#include "server/project/project_file_cache.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "server/runtime/channel_runtime.hpp"
#include "server/runtime/collect_config.hpp"
#include "server/runtime/engine_slot.hpp"
#include "server/runtime/guarded.hpp"
#include "server/runtime/planned_modes.hpp"
#include "server/runtime/screen_alarm_points.hpp"
#include "server/runtime/tag_table_view.hpp"
#include "server/runtime/live_channel.hpp"
#include "server/runtime/tick_recorder.hpp"
#include "server/runtime/ulto_link.hpp"
#include "core/async/wake_watch.hpp"
#include "tags/expr/calc_tags.hpp"

namespace quarn_plugins::host {
class PluginHost;
}

namespace halvane::runtime {

using quarn_alarm::engine::AlarmEngine;
using quarn_collect::realtime::RealtimeStore;
using quarn_history::history_store::HistoryEngine;
using quarn_history::oee_store::OeeEngine;

// A configuration file reloaded on every use: the last content that read
// successfully, and the full text of the failure since then. Taken in the
// order error, then value, where both are held.
template <class T>
struct LastGood {
  Guarded<std::shared_ptr<const T>> value;
  Guarded<std::optional<std::string>> error;
};

struct CollectRuntime {
  // `clock` must outlive the runtime.
  explicit CollectRuntime(const quarn_core::Clock& clock = quarn_core::system_clock())
      : clock(clock), realtime(clock) {}

  // Every time the runtime reads, the realtime store's included.
  const quarn_core::Clock& clock;
  std::filesystem::path collect_path;  // <data dir>/project/collect.json
  std::shared_ptr<const std::filesystem::path> data_dir;
  // The decoded screen files, so a pass decodes only what changed on disk;
  // the application state's summary listing shares it.
  std::shared_ptr<project::ScreenSummaryCache> screen_cache =
      std::make_shared<project::ScreenSummaryCache>();
  // The decoded tag table and configuration files, read again only when
  // they changed.
  std::shared_ptr<project::ProjectFileCache> files = std::make_shared<project::ProjectFileCache>();
  // A screen's latest frame, so that each snapshot is encoded once, not
  // once per request and again for the sockets: the frame a pass sent, while
  // its sessions still hold it, and the one the live endpoint keeps.
  struct LiveText {
    std::weak_ptr<const LiveFrame> sent;  // not kept: it would keep its snapshot
    std::shared_ptr<const LiveFrame> kept;
    // What the sent frames of the screen hand on.
    std::shared_ptr<FrameRoom> room;
  };
  Guarded<std::map<std::string, LiveText, std::less<>>> live_texts;
  // The screens the loop collects, shared by its passes.
  Guarded<ScreenSet> screen_set;
  // The collection-mode plan of the project version in force.
  PlannedModesCache planned;
  // The tag table of the latest pass with its index, rebuilt when the table
  // changed.
  Guarded<std::shared_ptr<const TagTableView>> tag_table;
  // The names the latest pass's recording read, renumbered when its table,
  // files or status tags changed.
  Guarded<std::shared_ptr<const RecordingCells>> recording_cells;
  // The recording's cells of the last pass, handed back for the next one to
  // rewrite in place.
  Guarded<Cells> recording_values;
  // The same for the calculated tags a pass shows, and the samples they
  // give the snapshot builders.
  Guarded<Cells> calc_values;
  Guarded<quarn_collect::ulto::UltoSamples> calc_samples;
  // What the recording of the last pass built, handed back for the next one
  // to write over: the active alarms' copy, the device statuses and the
  // devices in alarm.
  struct RecordingRoom {
    std::vector<quarn_alarm::engine::ActiveAlarm> active_alarms;
    std::map<std::string, std::string> device_statuses;
    std::set<std::string> alarm_devices;
  };
  Guarded<RecordingRoom> recording_room;
  // The snapshots the last simulated pass built, handed back by the loop for
  // the next one to write over (their texts keep their room).
  Guarded<std::vector<quarn_collect::realtime::ScreenLive>> snapshot_room;
  // What marking the collected screens' snapshots with the alarms reads of
  // their documents, made again for a document the cache replaced.
  Guarded<AlarmPointsCache> alarm_points;
  // The formulas' scratch bindings, handed from one evaluation to the next
  // so that their entries are made once.
  Guarded<quarn_tags::expr::Bindings> calc_bindings;
  // Parsed formulas of the calculated tags, kept between passes.
  std::shared_ptr<quarn_tags::expr::ParsedFormulas> formulas =
      std::make_shared<quarn_tags::expr::ParsedFormulas>();
  quarn_core::WakeSender wake;
  SharedGuarded<CollectConfig> config;
  Guarded<RealtimeStore> realtime;
  // The null engines until start-up installs the opened ones.
  EngineSlot<AlarmEngine, quarn_alarm::engine::NullAlarmEngine> alarms;
  EngineSlot<HistoryEngine, quarn_history::history_store::NullHistoryEngine> history;
  EngineSlot<OeeEngine, quarn_history::oee_store::NullOeeEngine> oee;
  // Screen id to the sender of its live-update channel: made by the screen's
  // first session, dropped when the screen is deleted.
  Guarded<std::map<std::string, LiveSender, std::less<>>> live;
  // The number of active alarms as of the last evaluation or read, for
  // readers that must not wait for the engine.
  std::atomic<std::size_t> active_alarm_count{0};
  // Raised by every applied change of the collection settings.
  std::atomic<std::uint64_t> config_generation{0};
  // Set once a pass has evaluated the alarms; never cleared. From then on
  // request_collect does not collect.
  std::atomic<bool> alarms_evaluated{false};
  // The single-gateway link; none until its first read with an address.
  Guarded<std::optional<UltoLinkState>> gateway;
  // Serialises applies of new collection settings from the save to the
  // resets, so that the file and the settings in force never disagree.
  std::mutex apply_mutex;
  // Runs inside an apply right after its save; empty outside tests, which
  // set it before the runtime is shared.
  std::function<void()> after_collect_save;
  // The seam of the commit an apply makes when other project files change
  // with the settings; empty outside tests, set like after_collect_save.
  quarn_core::fs::CommitHooks commit_hooks;
  std::shared_ptr<quarn_plugins::host::PluginHost> plugins;
  // Channel id to the live record of its reads; the channel reads fill it.
  Guarded<std::map<std::string, ChannelRuntime, std::less<>>> channel_status;
  // Screen id to its number of open live subscriptions.
  Guarded<std::map<std::string, std::uint64_t>> subscriptions;
  // Until then the tag table counts as being viewed.
  Guarded<std::optional<std::chrono::steady_clock::time_point>> tag_view_until;
  LastGood<std::vector<quarn_core::alarm::AlarmRule>> alarm_rules;
  LastGood<std::vector<quarn_core::history::HistoryGroup>> history_config;
  LastGood<quarn_core::oee::OeeProjectConfig> oee_config;
  // Kept with the record's other fields; nothing reads it.
  std::atomic<bool> collect_paused{false};
  // Where every pass that stands hands its results; replaced before the
  // runtime is shared, never after, so it needs no lock.
  std::shared_ptr<TickRecorder> recorder = std::make_shared<NullTickRecorder>();
};

}  // namespace halvane::runtime
