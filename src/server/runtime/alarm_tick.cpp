#include "server/runtime/alarm_tick.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <vector>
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
using quarn_collect::realtime::SharedList;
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

// The entries a kept map or set is rebuilt from: assigned over and never
// shrunk, so that their texts keep their room from pass to pass; a later
// entry under a key wins, as with insert_or_assign.
class KeptEntries {
 public:
  struct Entry {
    std::string key;
    std::string value;
    std::size_t seq = 0;
  };
  void clear() { used_ = 0; }
  // A new entry under "<screen id>/<unit id>".
  Entry& add_device(std::string_view screen_id, std::string_view unit_id) {
    if (used_ == items_.size()) items_.emplace_back();
    Entry& e = items_[used_];
    e.key.assign(screen_id).append("/").append(unit_id);
    e.seq = used_++;
    return e;
  }
  // Sorted by key, the last of equal keys kept.
  std::span<const Entry> sorted() {
    const auto end = items_.begin() + static_cast<std::ptrdiff_t>(used_);
    std::sort(items_.begin(), end, [](const Entry& a, const Entry& b) {
      return a.key != b.key ? a.key < b.key : a.seq > b.seq;
    });
    const auto last = std::unique(items_.begin(), end,
                                  [](const Entry& a, const Entry& b) { return a.key == b.key; });
    return {items_.data(), static_cast<std::size_t>(last - items_.begin())};
  }

 private:
  std::vector<Entry> items_;
  std::size_t used_ = 0;
};

// `kept` made to hold exactly the entries: the nodes under keys that stay
// are written in place, the others erased or made.
void rewrite(std::map<std::string, std::string>& kept, KeptEntries& entries) {
  auto at = kept.begin();
  for (const KeptEntries::Entry& e : entries.sorted()) {
    while (at != kept.end() && at->first < e.key) at = kept.erase(at);
    if (at == kept.end() || at->first != e.key)
      at = kept.emplace_hint(at, e.key, e.value);
    else
      at->second = e.value;
    ++at;
  }
  kept.erase(at, kept.end());
}
void rewrite(std::set<std::string>& kept, KeptEntries& entries) {
  auto at = kept.begin();
  for (const KeptEntries::Entry& e : entries.sorted()) {
    while (at != kept.end() && *at < e.key) at = kept.erase(at);
    if (at == kept.end() || *at != e.key) at = kept.emplace_hint(at, e.key);
    ++at;
  }
  kept.erase(at, kept.end());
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
    const auto owned = [&](const LiveAlarm& a) { return a.owner_id == unit.id; };
    if (std::ranges::any_of(snapshot.alarms, owned)) std::erase_if(snapshot.alarms.edit(), owned);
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
// Written over `out`.
void device_statuses(CollectRuntime& runtime, const SharedScreens& screens,
                     const std::optional<ScreensAndSnapshots>& given, DeviceStatuses& out) {
  // The pass's snapshots by screen id, the last of equal ids kept.
  using Built = std::pair<std::string_view, const ScreenLive*>;
  thread_local std::vector<Built> built;
  built.clear();
  if (given) {
    const std::size_t n = std::min(given->screens.size(), given->snapshots.size());
    for (std::size_t i = 0; i < n; ++i) built.emplace_back(given->screens[i].id, &given->snapshots[i]);
  }
  // Equal ids stay in their order: the snapshots are one array.
  std::ranges::sort(built);
  thread_local KeptEntries entries;
  entries.clear();
  {
    const auto store = runtime.realtime.lock();
    for (const auto& screen : screens) {
      const ScreenLive* stored = store->find_snapshot(screen->id);
      const auto it = std::ranges::upper_bound(built, std::string_view(screen->id), {},
                                               &Built::first);
      if (it != built.begin() && std::prev(it)->first == screen->id) {
        const ScreenLive* mine = std::prev(it)->second;
        if (stored == nullptr || stored->tick <= mine->tick) stored = mine;
      }
      if (stored != nullptr) {
        for (const auto& [id, unit] : stored->units)
          entries.add_device(screen->id, id).value = unit.status;
      } else {
        for (const auto& unit : screen->units)
          entries.add_device(screen->id, unit.id).value = unit.status;
      }
    }
  }
  rewrite(out, entries);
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

// The active alarms after the evaluation, written over `active`.
template <class Values>
void run_engine(CollectRuntime& runtime, std::span<const TagDef> tags, const AlarmRules* rules,
                const Values& values, const DeviceStatuses& statuses, std::int64_t now_ms,
                std::vector<ActiveAlarm>& active) {
  const auto engine = runtime.alarms.lock();
  if (rules) {
    if (auto done = evaluate_rules(*engine, tags, *rules, values, statuses, now_ms); !done)
      logging::logger(kTarget).warn("评估报警规则出错（其余规则照常评估）：{}",
                                    done.error().joined());
  }
  engine->active_alarms(active);
  runtime.active_alarm_count.store(active.size(), std::memory_order_relaxed);
}

// The marks, alarm list and `has_alarm` flags of one snapshot from the
// active alarms, over its screen's points. The list is written over `room`
// (an earlier list nobody reads any more, or empty) entry by entry, so that
// its texts keep their storage.
void mark_snapshot(const ScreenAlarmPoints& screen, ScreenLive& snapshot,
                   std::span<const ActiveAlarm> alarms, SharedList<LiveAlarm> room = {}) {
  using Bound = ScreenAlarmPoints::Bound;
  // Most screens tag every point: then the builder's entries all go. The
  // list never grows past its reserve, so the owners can view its entries.
  std::vector<LiveAlarm>& list = room.edit();
  list.reserve(snapshot.alarms.size() + alarms.size());
  std::size_t count = 0;
  const auto next = [&]() -> LiveAlarm& {
    if (count == list.size()) list.emplace_back();
    return list[count++];
  };
  // The ids of the units with an alarm; scratch kept by the thread.
  thread_local std::vector<std::string_view> owners;
  owners.clear();
  if (screen.has_untagged())
    for (const LiveAlarm& entry : snapshot.alarms) {
      if (!screen.is_untagged(entry.point_id)) continue;
      LiveAlarm& kept = next();
      kept = entry;
      owners.emplace_back(kept.owner_id);
    }

  // Point id -> the level of the first alarm on one of its tags: the marks
  // the tagged points end with, sorted by id once gathered; `order` keeps
  // the first of equal ids first without the buffer a stable sort takes.
  struct Mark {
    std::string_view first;
    std::string_view second;
    std::size_t order = 0;
  };
  thread_local std::vector<Mark> marks;
  marks.clear();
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
    LiveAlarm& entry = next();
    if (tag_match) {
      for (const Bound& p : points) {
        marks.push_back({p.point_id, level, marks.size()});
        owners.emplace_back(p.owner_id);
      }
      const Bound& first = points.front();
      entry.point_id = first.point_id;
      entry.owner_id = device_match ? std::string_view(*alarm.device_unit_id) : first.owner_id;
      entry.owner_name = device_match && !alarm.device_name.empty()
                             ? std::string_view(alarm.device_name)
                             : first.owner_name;
    } else {
      entry.point_id = alarm.tag;
      entry.owner_id = *alarm.device_unit_id;
      owners.emplace_back(*alarm.device_unit_id);
      entry.owner_name = alarm.device_name.empty() ? *unit_name : std::string_view(alarm.device_name);
    }
    entry.label = alarm.rule_name;
    entry.value = alarm.current_value;
    entry.unit = alarm.unit;
    entry.limit = alarm.limit_value;
    entry.level = level;
    entry.text = alarm.message;
  }
  list.resize(count);
  std::ranges::sort(marks, [](const Mark& a, const Mark& b) {
    return a.first != b.first ? a.first < b.first : a.order < b.order;
  });
  {
    const auto [first, last] = std::ranges::unique(marks, {}, &Mark::first);
    marks.erase(first, last);
  }
  const auto is_marked = [](std::string_view id) {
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
  for (const auto& [id, level, order] : marks) {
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
    for (const auto& [id, level, order] : marks) {
      if (screen.is_untagged(id)) continue;
      if (const auto it = snapshot.points.find(id); it != snapshot.points.end())
        it->second.alarm = std::string(level);
    }
  }

  std::ranges::sort(owners);
  for (auto& [id, unit] : snapshot.units) unit.has_alarm = std::ranges::binary_search(owners, std::string_view(id));
  snapshot.alarms = std::move(room);
}

// The alarm points of each of `screens`: the kept ones when `screens` is the
// runtime's collected set, whose documents they view; else made for this
// pass over `screens` themselves.
std::vector<std::shared_ptr<const ScreenAlarmPoints>> alarm_points_of(
    CollectRuntime& runtime, std::span<const Screen> screens) {
  std::vector<std::shared_ptr<const ScreenAlarmPoints>> out;
  out.reserve(screens.size());
  std::shared_ptr<const ScreenListing> listing = runtime.screen_set.lock()->listing_of(screens);
  // The kept maps pair with the screens one to one only when all came from the cache.
  if (listing && listing->screens.size() != screens.size()) listing.reset();
  static const std::vector<std::shared_ptr<const Screen>> kNone;
  const auto& sources = listing ? listing->screens : kNone;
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
  layered_cells(runtime, table->index, pass.cells->names, nullptr, files.listing.get(),
                pass.values);
  quarn_tags::expr::Bindings bindings = std::move(*runtime.calc_bindings.lock());
  table->calc.evaluate(pass.values, stamp, bindings);
  *runtime.calc_bindings.lock() = std::move(bindings);
  return pass;
}

// `values_of` gives the values the pass reads, by name or as a recording
// pass, kept by the caller.
// `out` may hold an earlier output whose storage is written over; `listing`
// is the pass's, if any.
template <class ValuesOf>
AlarmTickOutput evaluate_with(CollectRuntime& runtime, std::span<const TagDef> tags,
                              const AlarmRules* rules, std::optional<ScreensAndSnapshots> given,
                              const ValuesOf& values_of, const ScreenListing* listing = nullptr,
                              AlarmTickOutput out = {}) {
  const std::int64_t now_ms = runtime.clock.now_ms();
  const auto& values = values_of();

  const std::size_t n =
      given ? std::min(given->screens.size(), given->snapshots.size()) : std::size_t{0};
  for (std::size_t i = 0; i < n; ++i)
    apply_status_tags(given->screens[i], given->snapshots[i], values);

  // A pass's own listing when it has one: listing again would differ only by
  // a change made during the pass, which the next pass reads.
  SharedScreens listed;
  if (listing == nullptr) listed = project_screens(runtime);
  const SharedScreens& screens = listing != nullptr ? listing->screens : listed;
  device_statuses(runtime, screens, given, out.device_statuses);
  run_engine(runtime, tags, rules, values, out.device_statuses, now_ms, out.active_alarms);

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
      mark_snapshot(*alarm_points[i], snapshot, out.active_alarms,
                    store->take_alarm_room(given->screens[i].id));
      out.stored.push_back(store->store_copy(given->screens[i].id, snapshot));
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
  CollectRuntime::RecordingRoom kept = std::move(*runtime.recording_room.lock());
  AlarmTickOutput room;
  room.active_alarms = std::move(kept.active_alarms);
  room.device_statuses = std::move(kept.device_statuses);
  AlarmTickOutput tick =
      evaluate_with(runtime, *files.tags, files.rules.get(), ScreensAndSnapshots{screens, snapshots},
                    [&]() -> const RecordingPass& {
                      pass = recording_values(runtime, files, screens);
                      return pass;
                    },
                    files.listing.get(), std::move(room));
  const std::int64_t now_ms = runtime.clock.now_ms();

  if (files.history_groups) {
    if (auto done = runtime.history.lock()->record_tick_bound(pass.cells->bound_groups,
                                                             pass.values, now_ms);
        !done)
      logging::logger(kTarget).warn("历史归档写入失败：{}", done.error().joined());
  }

  if (files.oee_config) {
    thread_local KeptEntries entries;
    entries.clear();
    for (const ActiveAlarm& alarm : tick.active_alarms)
      if (alarm.device_screen_id && alarm.device_unit_id)
        entries.add_device(*alarm.device_screen_id, *alarm.device_unit_id);
    rewrite(kept.alarm_devices, entries);
    if (auto done = runtime.oee.lock()->record_tick_bound(pass.cells->bound_oee,
                                                          tick.device_statuses, kept.alarm_devices,
                                                          pass.values, now_ms);
        !done)
      logging::logger(kTarget).warn("设备 OEE 状态统计写入失败：{}", done.error().joined());
  }

  runtime.alarms_evaluated.store(true);
  const std::size_t n = std::min({screens.size(), snapshots.size(), tick.stored.size()});
  for (std::size_t i = 0; i < n; ++i) broadcast_changes(runtime, screens[i].id, tick.stored[i]);
  *runtime.recording_values.lock() = std::move(pass.values);
  kept.active_alarms = std::move(tick.active_alarms);
  kept.device_statuses = std::move(tick.device_statuses);
  *runtime.recording_room.lock() = std::move(kept);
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
