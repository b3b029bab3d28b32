#include "server/runtime/alarm_tick.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "collect/ulto/timestamp.hpp"
#include "core/record/words.hpp"
#include "core/screen/device_status.hpp"
#include "core/text/white_space.hpp"
#include "server/logging/init.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "server/runtime/calc_tags.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/screen_alarm_points.hpp"
#include "server/runtime/screen_subscription.hpp"
#include "server/runtime/tag_table_view.hpp"

namespace halvane::runtime {
namespace {

using quarn_alarm::engine::ActiveAlarm;
using quarn_collect::realtime::LiveAlarm;
using quarn_collect::realtime::ScreenLive;
using quarn_core::screen::PointQuality;
using quarn_core::screen::Screen;
using quarn_core::tag_table::TagDef;
using SharedScreens = std::vector<std::shared_ptr<const Screen>>;
using quarn_alarm::engine::DeviceStatuses;

constexpr std::string_view kTarget = "halvane::runtime";

using quarn_core::screen::DeviceStatus;

// The status words under which a unit's alarm marks are cleared.
bool not_running(std::string_view word) {
  const auto status = quarn_core::screen::device_status_of(word);
  return status && quarn_core::screen::is_stopped(*status);
}

std::string device_key(std::string_view screen_id, std::string_view unit_id) {
  std::string key;
  key.reserve(screen_id.size() + 1 + unit_id.size());
  key.append(screen_id).append("/").append(unit_id);
  return key;
}

// The live values of the recording: the pass's cells, numbered as the
// recording cells name them, with the engines' bindings to those numbers.
struct RecordingPass {
  std::shared_ptr<const RecordingCells> cells;
  Cells values;

  [[nodiscard]] const LiveValue* find(std::string_view name) const {
    const auto n = cells->names.number_of(name);
    return n && values[*n] ? &*values[*n] : nullptr;
  }
};

const LiveValue* find_value(const LiveValues& values, std::string_view name) {
  const auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}
const LiveValue* find_value(const RecordingPass& values, std::string_view name) {
  return values.find(name);
}

// The status tags' words into one snapshot; the alarm marks of units that are
// not running go.
template <class Values>
void apply_status_tags(const Screen& screen, ScreenLive& snapshot, const Values& values) {
  for (const auto& unit : screen.units) {
    if (!unit.status_tag) continue;
    const std::string_view tag = quarn_core::text::trim(*unit.status_tag);
    if (tag.empty()) continue;
    const LiveValue* value = find_value(values, tag);
    if (value == nullptr || value->quality != PointQuality::good || !value->value) continue;
    auto word = unit.status_from_value(*value->value);
    if (!word) continue;
    const auto entry = snapshot.units.find(unit.id);
    if (entry == snapshot.units.end() || entry->second.status == status_word(DeviceStatus::offline))
      continue;
    entry->second.status = std::move(*word);
    if (!not_running(entry->second.status)) continue;
    std::erase_if(snapshot.alarms, [&](const LiveAlarm& a) { return a.owner_id == unit.id; });
    for (const auto& point : unit.points) {
      const auto it = snapshot.points.find(point.id);
      if (it != snapshot.points.end()) it->second.alarm.reset();
    }
  }
}

// Every project screen, sharing the documents the cache already decoded; a
// listing that fails gives none, a screen that fails to load is left out.
SharedScreens project_screens(CollectRuntime& runtime) {
  if (!runtime.data_dir) return {};
  auto loaded = runtime.screen_cache->load_screens(*runtime.data_dir);
  if (!loaded) return {};
  return std::move(loaded->screens);
}

// A screen of the pass counts by the snapshot the pass built, unless the
// store already holds a later one; the others by their stored snapshot, or
// by their configured statuses while they have none.
DeviceStatuses device_statuses(CollectRuntime& runtime, const SharedScreens& screens,
                               const std::optional<ScreensAndSnapshots>& given) {
  std::unordered_map<std::string_view, const ScreenLive*> built;
  if (given) {
    const std::size_t n = std::min(given->screens.size(), given->snapshots.size());
    for (std::size_t i = 0; i < n; ++i) built[given->screens[i].id] = &given->snapshots[i];
  }
  DeviceStatuses out;
  const auto store = runtime.realtime.lock();
  for (const auto& screen : screens) {
    const ScreenLive* stored = store->find_snapshot(screen->id);
    if (const auto it = built.find(screen->id);
        it != built.end() && (stored == nullptr || stored->tick <= it->second->tick))
      stored = it->second;
    if (stored != nullptr) {
      for (const auto& [id, unit] : stored->units)
        out.insert_or_assign(device_key(screen->id, id), unit.status);
    } else {
      for (const auto& unit : screen->units)
        out.insert_or_assign(device_key(screen->id, unit.id), unit.status);
    }
  }
  return out;
}

// By name for an on-demand evaluation; by number, over the rules bound to
// the recording's cells, for the recording of a pass.
quarn_core::Status evaluate_rules(quarn_alarm::engine::AlarmEngine& engine,
                                  std::span<const TagDef> tags, const AlarmRules& rules,
                                  const LiveValues& values, const DeviceStatuses& statuses,
                                  std::int64_t now_ms) {
  return engine.evaluate(rules, values, tags, statuses, now_ms);
}
quarn_core::Status evaluate_rules(quarn_alarm::engine::AlarmEngine& engine,
                                  std::span<const TagDef> /*tags*/, const AlarmRules& /*rules*/,
                                  const RecordingPass& values, const DeviceStatuses& statuses,
                                  std::int64_t now_ms) {
  return engine.evaluate_bound(values.cells->bound_rules, values.values, statuses, now_ms);
}

template <class Values>
std::vector<ActiveAlarm> run_engine(CollectRuntime& runtime, std::span<const TagDef> tags,
                                    const AlarmRules* rules, const Values& values,
                                    const DeviceStatuses& statuses, std::int64_t now_ms) {
  const auto engine = runtime.alarms.lock();
  if (rules) {
    if (auto done = evaluate_rules(*engine, tags, *rules, values, statuses, now_ms); !done)
      logging::logger(kTarget).warn("评估报警规则出错（其余规则照常评估）：{}",
                                    done.error().joined());
  }
  auto active = engine->active_alarms();
  runtime.active_alarm_count.store(active.size(), std::memory_order_relaxed);
  return active;
}

// The marks, alarm list and `has_alarm` flags of one snapshot from the
// active alarms, over its screen's points.
void mark_snapshot(const ScreenAlarmPoints& screen, ScreenLive& snapshot,
                   std::span<const ActiveAlarm> alarms) {
  using Bound = ScreenAlarmPoints::Bound;
  // Most screens tag every point: then the builder's entries all go.
  std::vector<LiveAlarm> list;
  std::unordered_set<std::string> owners;
  if (screen.has_untagged())
    for (auto& entry : snapshot.alarms) {
      if (!screen.is_untagged(entry.point_id)) continue;
      owners.insert(entry.owner_id);
      list.push_back(std::move(entry));
    }

  // Point id -> the level of the first alarm on one of its tags: the marks
  // the tagged points end with, sorted by id once gathered.
  using Mark = std::pair<std::string_view, std::string_view>;
  std::vector<Mark> marks;
  for (const ActiveAlarm& alarm : alarms) {
    const std::span<const Bound> points = screen.bound_to(alarm.tag);
    const bool tag_match = !points.empty();
    const std::string_view* unit_name =
        alarm.device_screen_id == screen.screen_id() && alarm.device_unit_id
            ? screen.unit_name(*alarm.device_unit_id)
            : nullptr;
    const bool device_match = unit_name != nullptr;
    if (!tag_match && !device_match) continue;

    const std::string_view level = quarn_core::record::word_of(alarm.severity);
    LiveAlarm entry;
    if (tag_match) {
      for (const Bound& p : points) {
        marks.emplace_back(p.point_id, level);
        owners.emplace(p.owner_id);
      }
      const Bound& first = points.front();
      entry.point_id = first.point_id;
      entry.owner_id = device_match ? *alarm.device_unit_id : std::string(first.owner_id);
      entry.owner_name = device_match && !alarm.device_name.empty() ? alarm.device_name
                                                                    : std::string(first.owner_name);
    } else {
      entry.point_id = alarm.tag;
      entry.owner_id = *alarm.device_unit_id;
      owners.insert(entry.owner_id);
      entry.owner_name = alarm.device_name.empty() ? std::string(*unit_name) : alarm.device_name;
    }
    entry.label = alarm.rule_name;
    entry.value = alarm.current_value;
    entry.unit = alarm.unit;
    entry.limit = alarm.limit_value;
    entry.level = level;
    entry.text = alarm.message;
    list.push_back(std::move(entry));
  }
  std::ranges::stable_sort(marks, {}, &Mark::first);
  {
    const auto [first, last] = std::ranges::unique(marks, {}, &Mark::first);
    marks.erase(first, last);
  }
  const auto is_marked = [&marks](std::string_view id) {
    const auto it = std::ranges::lower_bound(marks, id, {}, &Mark::first);
    return it != marks.end() && it->first == id;
  };

  // The points are shared with the store's earlier snapshot: they are taken
  // private only when a mark changes. Unchanged means every marked point
  // holds its level and no other tagged point holds one: the marks are
  // looked up, not every point.
  const auto& points = std::as_const(snapshot.points);
  bool changed = false;
  std::size_t held = 0;
  for (const auto& [id, level] : marks) {
    if (screen.is_untagged(id)) continue;
    const auto it = points.find(id);
    if (it == points.end()) continue;
    if (!it->second.alarm || *it->second.alarm != level) {
      changed = true;
      break;
    }
    ++held;
  }
  if (!changed) {
    std::size_t marked = 0;
    for (const auto& [id, point] : points)
      if (point.alarm && !screen.is_untagged(id)) ++marked;
    changed = marked != held;
  }
  // Written as the marks say: the other tagged points lose theirs.
  if (changed) {
    for (auto& [id, point] : snapshot.points)
      if (point.alarm && !screen.is_untagged(id) && !is_marked(id)) point.alarm.reset();
    for (const auto& [id, level] : marks) {
      if (screen.is_untagged(id)) continue;
      if (const auto it = snapshot.points.find(id); it != snapshot.points.end())
        it->second.alarm = std::string(level);
    }
  }

  for (auto& [id, unit] : snapshot.units) unit.has_alarm = owners.contains(id);
  snapshot.alarms = std::move(list);
}

// The alarm points of each of `screens`: the kept ones when `screens` is the
// runtime's collected set, whose documents they view; else made for this
// pass over `screens` themselves.
std::vector<std::shared_ptr<const ScreenAlarmPoints>> alarm_points_of(
    CollectRuntime& runtime, std::span<const Screen> screens) {
  std::vector<std::shared_ptr<const ScreenAlarmPoints>> out;
  out.reserve(screens.size());
  std::vector<std::shared_ptr<const Screen>> sources;
  {
    const auto set = runtime.screen_set.lock();
    if (set->screens && screens.data() == set->screens->data() &&
        screens.size() == set->screens->size() && set->sources.size() == screens.size())
      sources = set->sources;
  }
  if (sources.empty()) {
    for (const Screen& screen : screens) out.push_back(std::make_shared<ScreenAlarmPoints>(screen));
    return out;
  }
  // Each map holds the document it views.
  struct Held {
    explicit Held(std::shared_ptr<const Screen> of) : source(std::move(of)), points(*source) {}
    std::shared_ptr<const Screen> source;
    ScreenAlarmPoints points;
  };
  const auto kept = runtime.alarm_points.lock();
  kept->screens.resize(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    auto& [source, points] = kept->screens[i];
    if (source != sources[i] || !points) {
      auto held = std::make_shared<const Held>(sources[i]);
      points = std::shared_ptr<const ScreenAlarmPoints>(held, &held->points);
      source = sources[i];
    }
    out.push_back(points);
  }
  return out;
}

}  // namespace

void device_point_map(const Screen& screen, ScreenLive& snapshot,
                      std::span<const ActiveAlarm> alarms) {
  mark_snapshot(ScreenAlarmPoints(screen), snapshot, alarms);
}

namespace {

// The live values the recording of a pass reads, as evaluate_calc_tags gives
// them under those names: only the calculated tags with their inputs and
// the names the rules, the history groups, the equipment and the status tags
// read, by number. The cells of the last pass lend their storage.
RecordingPass recording_values(CollectRuntime& runtime, const PassFiles& files,
                               std::span<const Screen> screens) {
  const std::string stamp = quarn_collect::ulto::local_clock_text(runtime.clock.local_now());
  std::shared_ptr<const TagTableView> table;
  {
    const auto kept = runtime.tag_table.lock();
    *kept = tag_table_view(*kept, files.tags);
    table = *kept;
  }
  RecordingPass pass;
  {
    const auto kept = runtime.recording_cells.lock();
    *kept = recording_cells(*kept, table, files.rules, files.history_groups, files.oee_config,
                            screens);
    pass.cells = *kept;
  }
  pass.values = std::move(*runtime.recording_values.lock());
  layered_cells(runtime, table->index, pass.cells->names, nullptr, pass.values);
  quarn_tags::expr::Bindings bindings = std::move(*runtime.calc_bindings.lock());
  table->calc.evaluate(pass.values, stamp, bindings);
  *runtime.calc_bindings.lock() = std::move(bindings);
  return pass;
}

// `values_of` gives the values the pass reads, by name or as a recording
// pass, kept by the caller.
template <class ValuesOf>
AlarmTickOutput evaluate_with(CollectRuntime& runtime, std::span<const TagDef> tags,
                              const AlarmRules* rules, std::optional<ScreensAndSnapshots> given,
                              const ValuesOf& values_of) {
  const std::int64_t now_ms = runtime.clock.now_ms();
  AlarmTickOutput out;
  const auto& values = values_of();

  const std::size_t n =
      given ? std::min(given->screens.size(), given->snapshots.size()) : std::size_t{0};
  for (std::size_t i = 0; i < n; ++i)
    apply_status_tags(given->screens[i], given->snapshots[i], values);

  const SharedScreens screens = project_screens(runtime);
  out.device_statuses = device_statuses(runtime, screens, given);
  out.active_alarms = run_engine(runtime, tags, rules, values, out.device_statuses, now_ms);

  if (given) {
    // Stored once, finished, and shared with the broadcast. The store still
    // holds the builder's unmarked copy, which shares the points: let go
    // first, under the same lock, the marks are written in place instead of
    // into a copy of every point.
    const auto alarm_points = alarm_points_of(runtime, given->screens);
    out.stored.reserve(n);
    auto store = runtime.realtime.lock();
    for (std::size_t i = 0; i < n; ++i) {
      ScreenLive& snapshot = given->snapshots[i];
      store->release_for(given->screens[i].id, snapshot);
      mark_snapshot(*alarm_points[i], snapshot, out.active_alarms);
      out.stored.push_back(std::make_shared<const ScreenLive>(snapshot));
      store->replace_snapshot(given->screens[i].id, out.stored[i]);
    }
    return out;
  }

  std::vector<std::pair<const Screen*, std::shared_ptr<const ScreenLive>>> marked;
  {
    auto store = runtime.realtime.lock();
    for (const auto& screen : screens) {
      const auto kept = store->shared_snapshot(screen->id);
      if (!kept) continue;
      ScreenLive snapshot = *kept;
      mark_snapshot(ScreenAlarmPoints(*screen), snapshot, out.active_alarms);
      auto shared = std::make_shared<const ScreenLive>(std::move(snapshot));
      store->replace_snapshot(screen->id, shared);
      marked.emplace_back(screen.get(), std::move(shared));
    }
  }
  for (auto& [screen, snapshot] : marked) broadcast_changes(runtime, screen->id, std::move(snapshot));
  return out;
}

}  // namespace

AlarmTickOutput evaluate_alarms(CollectRuntime& runtime, std::span<const TagDef> tags,
                                const AlarmRules* rules, std::optional<ScreensAndSnapshots> given) {
  LiveValues values;
  AlarmTickOutput out =
      evaluate_with(runtime, tags, rules, given, [&]() -> const LiveValues& {
        values = evaluate_calc_tags(runtime, tags);
        return values;
      });
  out.values = std::move(values);
  return out;
}

void record_tick(CollectRuntime& runtime, std::span<const Screen> screens,
                 std::vector<ScreenLive>& snapshots, const PassFiles& files) {
  RecordingPass pass;
  AlarmTickOutput tick =
      evaluate_with(runtime, *files.tags, files.rules.get(), ScreensAndSnapshots{screens, snapshots},
                    [&]() -> const RecordingPass& {
                      pass = recording_values(runtime, files, screens);
                      return pass;
                    });
  const std::int64_t now_ms = runtime.clock.now_ms();

  if (files.history_groups) {
    if (auto done = runtime.history.lock()->record_tick_bound(pass.cells->bound_groups,
                                                             pass.values, now_ms);
        !done)
      logging::logger(kTarget).warn("历史归档写入失败：{}", done.error().joined());
  }

  if (files.oee_config) {
    quarn_history::oee_store::AlarmDevices in_alarm;
    for (const ActiveAlarm& alarm : tick.active_alarms)
      if (alarm.device_screen_id && alarm.device_unit_id)
        in_alarm.insert(device_key(*alarm.device_screen_id, *alarm.device_unit_id));
    if (auto done = runtime.oee.lock()->record_tick_bound(pass.cells->bound_oee,
                                                          tick.device_statuses, in_alarm,
                                                          pass.values, now_ms);
        !done)
      logging::logger(kTarget).warn("设备 OEE 状态统计写入失败：{}", done.error().joined());
  }

  runtime.alarms_evaluated.store(true);
  const std::size_t n = std::min({screens.size(), snapshots.size(), tick.stored.size()});
  for (std::size_t i = 0; i < n; ++i) broadcast_changes(runtime, screens[i].id, tick.stored[i]);
  *runtime.recording_values.lock() = std::move(pass.values);
}

void EngineTickRecorder::record_tick(CollectRuntime& runtime, std::span<const Screen> screens,
                                     std::vector<ScreenLive>& snapshots, const PassFiles& files) {
  runtime::record_tick(runtime, screens, snapshots, files);
}

AlarmTickOutput EngineTickRecorder::evaluate_alarms(
    CollectRuntime& runtime, std::span<const TagDef> tags, const AlarmRules* rules,
    std::optional<ScreensAndSnapshots> screens_and_snapshots) {
  return runtime::evaluate_alarms(runtime, tags, rules, screens_and_snapshots);
}

}  // namespace halvane::runtime
