/*
 * Holds the newest snapshot of each screen and the newest sample of each tag, and recycles
 * snapshot storage from pass to pass. A builder takes the old snapshot's parts with take_reusable,
 * fills them and stores the result, whose object comes from a small per-screen pool. Reference
 * counts decide what may be written over: an object is reused only when the store and its pool are
 * its sole holders. Between take_reusable or release_for and the next store a screen's entry is a
 * null pointer, so both steps belong under one hold of the owner's lock.
 */
#include "collect/realtime/realtime_store.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "collect/ulto/timestamp.hpp"

namespace quarn_collect::realtime {

namespace {

using quarn_core::screen::PointQuality;

// Snapshot objects kept per screen: the stored one, the one a pass builds
// over and one a slow reader still holds.
constexpr std::size_t kPoolSize = 4;

// The entry of `key` in an ordered map, created with a default value when
// absent, with a single search and no key copy for a present one.
template <class Map>
typename Map::mapped_type& entry(Map& map, std::string_view key) {
  // The position found here also serves as the insertion hint, so a missing key costs no second
  // search.
  auto it = map.lower_bound(key);
  if (it == map.end() || it->first != key) {
    it = map.emplace_hint(it, std::string(key), typename Map::mapped_type{});
  }
  return it->second;
}

// Erases through the iterator, so no string has to be built from the view.
template <class V>
void erase_screen(ScreenMap<V>& map, std::string_view screen_id) {
  if (auto it = map.find(screen_id); it != map.end()) map.erase(it);
}

// Writes into the existing slot, so every field must be set; without the reset, an old reading
// would stay visible beside the new bad quality.
void store_made_up(UltoSample& slot, std::string_view name, const std::string& now,
                   PointQuality quality) {
  slot.tag.assign(name);
  slot.time = now;
  slot.value.reset();
  slot.quality = quality;
}

}  // namespace

// Dereferences the entry unchecked, so it relies on a builder having stored again after
// take_reusable or release_for.
std::optional<ScreenLive> RealtimeStore::latest_snapshot(std::string_view screen_id) const {
  auto it = snapshots_.find(screen_id);
  if (it == snapshots_.end()) return std::nullopt;
  return *it->second;
}

// The returned handle raises the use count, which keeps pooled_copy and store_only from giving the
// object up for rewriting while a reader has it.
std::shared_ptr<const ScreenLive> RealtimeStore::shared_snapshot(std::string_view screen_id) const {
  auto it = snapshots_.find(screen_id);
  return it == snapshots_.end() ? nullptr : it->second;
}

const ScreenLive* RealtimeStore::find_snapshot(std::string_view screen_id) const {
  auto it = snapshots_.find(screen_id);
  return it == snapshots_.end() ? nullptr : it->second.get();
}

std::shared_ptr<const ScreenLive> RealtimeStore::pooled_copy(std::string_view screen_id,
                                                             const ScreenLive& snapshot) {
  auto it = pools_.find(screen_id);
  if (it == pools_.end()) it = pools_.emplace(std::string(screen_id), LivePool{}).first;
  LivePool& pool = it->second;
  for (const std::shared_ptr<ScreenLive>& own : pool) {
    // A count of 1 is the pool's own reference. The stored snapshot counts at least 2, so it is
    // passed over here and never overwritten.
    if (own.use_count() != 1) continue;
    // A reader that let go on another thread read it before.
    std::atomic_thread_fence(std::memory_order_acquire);
    *own = snapshot;
    return own;
  }
  auto made = std::make_shared<ScreenLive>(snapshot);
  // With four objects pooled and all held, the new one stays outside the pool and is freed with
  // its last holder.
  if (pool.size() < kPoolSize) pool.push_back(made);
  return made;
}

bool RealtimeStore::store_only(std::string_view screen_id,
                               const std::shared_ptr<const ScreenLive>& stored) const {
  if (!stored) return false;
  // Handles are copied from the store under the owner's lock, so a reader can only lower this
  // count meanwhile. A stale value is then too high and merely forgoes reuse.
  const long holders = stored.use_count();
  if (holders == 1) return true;
  // Two holders are acceptable only if the second is the pool; an unpooled object with count 2 has
  // a reader.
  if (holders != 2) return false;
  auto it = pools_.find(screen_id);
  return it != pools_.end() && std::ranges::find(it->second, stored) != it->second.end();
}

void RealtimeStore::drop_stored(std::string_view screen_id,
                                std::shared_ptr<const ScreenLive>& stored) {
  // Resetting the handle alone would not free a pooled object's maps, as the pool keeps the object
  // alive; they would then count as shared with whoever took them.
  if (stored && stored.use_count() == 2) {
    if (auto it = pools_.find(screen_id); it != pools_.end()) {
      if (auto own = std::ranges::find(it->second, stored); own != it->second.end()) {
        std::atomic_thread_fence(std::memory_order_acquire);
        (*own)->points.clear();
        (*own)->trends.clear();
        (*own)->alarms.clear();
      }
    }
  }
  stored.reset();
}

void RealtimeStore::replace_snapshot(std::string_view screen_id, ScreenLive snapshot) {
  auto it = snapshots_.find(screen_id);
  // Checked before the snapshot is moved to the heap, so an outdated one costs no allocation.
  if (it != snapshots_.end() && it->second && it->second->tick > snapshot.tick) return;
  replace_snapshot(screen_id, std::make_shared<const ScreenLive>(std::move(snapshot)));
}

void RealtimeStore::replace_snapshot(std::string_view screen_id,
                                     std::shared_ptr<const ScreenLive> snapshot) {
  auto it = snapshots_.find(screen_id);
  if (it == snapshots_.end()) {
    // Equal ticks replace: with tick 7 stored, another 7 goes in and a 6 is dropped. An entry left
    // null accepts any tick.
    snapshots_.emplace(std::string(screen_id), std::move(snapshot));
  } else if (!it->second || it->second->tick <= snapshot->tick) {
    drop_stored(screen_id, it->second);
    it->second = std::move(snapshot);
  }
}

std::shared_ptr<const ScreenLive> RealtimeStore::store_copy(std::string_view screen_id,
                                                            const ScreenLive& snapshot) {
  std::shared_ptr<const ScreenLive> copy = pooled_copy(screen_id, snapshot);
  replace_snapshot(screen_id, copy);
  return copy;
}

RealtimeStore::Reusable RealtimeStore::take_reusable(std::string_view screen_id) {
  Reusable out;
  auto it = snapshots_.find(screen_id);
  if (it == snapshots_.end() || !store_only(screen_id, it->second)) return out;
  // These handles share the parts with the old snapshot, so its own must be dropped next before
  // the parts can become unshared.
  out.points = it->second->points;
  out.trends = it->second->trends;
  out.alarms = it->second->alarms;
  // Left empty rather than erased: the caller stores the new one under the
  // same lock.
  drop_stored(screen_id, it->second);
  // A part that another snapshot still shares is handed out empty instead, since writing it would
  // change what that reader sees.
  if (!out.points.unshared()) out.points.clear();
  if (!out.trends.unshared()) out.trends.clear();
  if (!out.alarms.unshared()) out.alarms.clear();
  // A reader that dropped its copy on another thread read it before: its
  // release of the count comes before what the builder writes.
  std::atomic_thread_fence(std::memory_order_acquire);
  return out;
}

SharedList<LiveAlarm> RealtimeStore::take_alarm_room(std::string_view screen_id) {
  auto it = alarm_rooms_.find(screen_id);
  if (it == alarm_rooms_.end()) return {};
  SharedList<LiveAlarm> out = std::move(it->second);
  // The entry stays, in a defined empty state after the move, so a second call gets an empty list.
  it->second.clear();
  return out;
}

void RealtimeStore::release_for(std::string_view screen_id, const ScreenLive& successor) {
  auto it = snapshots_.find(screen_id);
  // If the points are not shared, releasing the old snapshot would gain the successor nothing, so
  // it stays readable.
  if (it == snapshots_.end() || !store_only(screen_id, it->second) ||
      !it->second->points.shares(successor.points))
    return;
  drop_stored(screen_id, it->second);
  std::atomic_thread_fence(std::memory_order_acquire);
}

// Counter and snapshot must go together: with a snapshot of tick 50 left behind, a restarted
// counter's tick 1 would be refused by replace_snapshot.
void RealtimeStore::remove_screen(std::string_view screen_id) {
  erase_screen(sims_, screen_id);
  erase_screen(sim_orders_, screen_id);
  erase_screen(trends_, screen_id);
  erase_screen(snapshots_, screen_id);
  erase_screen(pools_, screen_id);
  erase_screen(alarm_rooms_, screen_id);
  erase_screen(ticks_, screen_id);
}

void RealtimeStore::clear_tags(std::span<const std::string> names) {
  for (const std::string& name : names) {
    if (auto it = latest_.find(name); it != latest_.end()) latest_.erase(it);
    if (auto it = sources_.find(name); it != sources_.end()) sources_.erase(it);
  }
}

void RealtimeStore::clear_ulto_trends() {
  trends_.clear();
  latest_.clear();
  sources_.clear();
}

void RealtimeStore::record_ulto_samples(std::span<const std::string> names,
                                        const driver::DriverResult<UltoSamples>& result) {
  // Taken once, so all samples made up for this read carry the same time.
  const std::string now = ulto::local_clock_text(clock_->local_now());
  if (result) {
    const UltoSamples& read = *result;
    for (const std::string& name : names) {
      UltoSample& slot = entry(latest_, name);
      if (auto it = read.find(name); it != read.end()) {
        slot = it->second;
      } else {
        // If A and B were asked for and the reply holds A and C, A is copied, B lands here and C
        // is ignored.
        store_made_up(slot, name, now, PointQuality::not_exist);
      }
    }
    return;
  }
  const PointQuality quality = result.error().kind() == driver::DriverError::Kind::InvalidConfig
                                   ? PointQuality::not_inited
                                   : PointQuality::device_disconnect;
  for (const std::string& name : names) store_made_up(entry(latest_, name), name, now, quality);
}

void RealtimeStore::upsert_external_samples(UltoSamples samples, std::string_view source) {
  for (auto& [tag, sample] : samples) {
    entry(latest_, tag) = std::move(sample);
    entry(sources_, tag).assign(source);
  }
}

// The reference survives the adding of other screens, but not remove_screen or clear_ulto_trends.
ScreenTrends& RealtimeStore::screen_trends(std::string_view screen_id) {
  auto it = trends_.find(screen_id);
  if (it == trends_.end()) it = trends_.emplace(std::string(screen_id), ScreenTrends{}).first;
  return it->second;
}

std::uint64_t bump_counter(RealtimeStore& store, std::string_view screen_id) {
  auto& ticks = store.ticks_;
  auto it = ticks.find(screen_id);
  if (it == ticks.end()) it = ticks.emplace(std::string(screen_id), 0).first;
  return ++it->second;
}

}  // namespace quarn_collect::realtime
