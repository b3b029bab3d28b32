#pragma once
// The one in-memory home of live values: the latest sample of every collected
// tag and the source that delivered it, and per screen its tick counter, its
// trend rings, its simulator state and its latest snapshot. Nothing of it is
// persisted; after a restart it fills again with the first collection ticks.
//
// The store is passive and not thread-safe: its owner keeps it behind one
// blocking mutex, and every operation here is in-memory work that never
// waits, so the lock is only held briefly. Readers take copies.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collect/driver/driver_error.hpp"
#include "collect/realtime/point_order.hpp"
#include "collect/realtime/screen_live.hpp"
#include "collect/realtime/trend_ring.hpp"
#include "collect/sim/screen_sim_state.hpp"
#include "collect/ulto/sample.hpp"
#include "core/clock.hpp"

namespace quarn_core::screen {
struct Screen;
}

namespace quarn_collect::realtime {

using ulto::UltoSample;
using ulto::UltoSamples;

// Hashes texts so that the screen maps can be searched by string_view.
struct TextHash {
  using is_transparent = void;
  [[nodiscard]] std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

template <class V>
using ScreenMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// Tag name to the source word of its latest sample, in name order.
using SampleSources = std::map<std::string, std::string, std::less<>>;

class RealtimeStore {
 public:
  // `clock` gives the times of made-up samples; it must outlive the store.
  explicit RealtimeStore(const quarn_core::Clock& clock = quarn_core::system_clock())
      : clock_(&clock) {}

  // A copy of the screen's latest snapshot, or none.
  [[nodiscard]] std::optional<ScreenLive> latest_snapshot(std::string_view screen_id) const;
  // The latest snapshot itself, shared read-only (the store replaces it, it
  // never changes it), or null: readers keep it past the lock without a copy.
  [[nodiscard]] std::shared_ptr<const ScreenLive> shared_snapshot(
      std::string_view screen_id) const;
  // The same without the copy, for readers that take a few fields under the
  // lock; valid until the store next changes. Null when there is none.
  [[nodiscard]] const ScreenLive* find_snapshot(std::string_view screen_id) const;

  // Stores `snapshot` unless the stored one is of a later tick: a snapshot
  // amended outside the lock must not undo a newer build.
  void replace_snapshot(std::string_view screen_id, ScreenLive snapshot);
  void replace_snapshot(std::string_view screen_id, std::shared_ptr<const ScreenLive> snapshot);
  // The same for a copy of `snapshot`, made in an object of the screen's that
  // nothing holds any more when there is one (its texts keep their room);
  // returns the copy, also when a later stored one keeps it out.
  std::shared_ptr<const ScreenLive> store_copy(std::string_view screen_id,
                                               const ScreenLive& snapshot);

  // The points, trends and alarm list of the screen's stored snapshot, for a
  // builder to rewrite in place, when nothing but the store holds that
  // snapshot and them (each empty otherwise). The stored snapshot is left
  // empty: the builder stores its own before the store's lock is released.
  struct Reusable {
    SharedMap<LivePoints> points;
    SharedMap<TrendLists> trends;
    SharedList<LiveAlarm> alarms;
  };
  [[nodiscard]] Reusable take_reusable(std::string_view screen_id);

  // The alarm list a builder left for the pass's marks to write over (the
  // previous pass's, nobody else holding it), or an empty one; taken once.
  [[nodiscard]] SharedList<LiveAlarm> take_alarm_room(std::string_view screen_id);

  // Lets go of the screen's stored snapshot when nothing else holds it and it
  // shares its points with `successor`, which may then change them in place
  // (the snapshot a builder stored, before the pass marks its alarms). The
  // caller stores a snapshot before the store's lock is released.
  void release_for(std::string_view screen_id, const ScreenLive& successor);

  // Forgets the screen's simulator state, trends, snapshot and tick counter;
  // the tag samples stay.
  void remove_screen(std::string_view screen_id);

  // Forgets the latest sample and source of each named tag; trends stay.
  void clear_tags(std::span<const std::string> names);

  // Forgets every tag sample, every source and every screen's trends; the
  // snapshots, tick counters and simulator states stay.
  void clear_ulto_trends();

  // Stores one gateway read of `names`: each requested name gets the read's
  // sample, or a sample without value made up at the current local time
  // (not_exist for a name the reply lacks; for a failed read not_inited when
  // the settings were invalid, else device_disconnect). Names the reply holds
  // but were not asked for are not stored; sources are not changed.
  void record_ulto_samples(std::span<const std::string> names,
                           const driver::DriverResult<UltoSamples>& result);

  // Stores every sample under its key with `source` as its source word. A
  // newer sample replaces the older one whatever its quality or time.
  void upsert_external_samples(UltoSamples samples, std::string_view source);

  // The latest sample of every tag, in name order.
  [[nodiscard]] const UltoSamples& latest() const noexcept { return latest_; }
  [[nodiscard]] const SampleSources& sources() const noexcept { return sources_; }

  // The screen's trend rings, created empty on first use.
  [[nodiscard]] ScreenTrends& screen_trends(std::string_view screen_id);

  [[nodiscard]] const quarn_core::Clock& clock() const noexcept { return *clock_; }

  friend std::uint64_t bump_counter(RealtimeStore& store, std::string_view screen_id);

  // Builds, stores and returns the screen's snapshot from one gateway read and
  // the tick's calculated tags (collect/realtime/ulto_poll.cpp).
  ScreenLive apply_ulto_poll(const quarn_core::screen::Screen& screen, std::string_view ulto_url,
                             const driver::DriverResult<UltoSamples>& read,
                             const UltoSamples& calc);

  // One simulation tick of `screen` (its state created on first use) merged
  // with this tick's calculated tags; stored as the screen's snapshot.
  // `document`: the shared definition `screen` was copied from, if known.
  ScreenLive poll_sim(const quarn_core::screen::Screen& screen, const UltoSamples& calc,
                      std::shared_ptr<const quarn_core::screen::Screen> document = nullptr);
  // The same written over `live`, every field, so that an earlier snapshot's
  // texts keep their room.
  void poll_sim(const quarn_core::screen::Screen& screen, const UltoSamples& calc,
                ScreenLive& live,
                std::shared_ptr<const quarn_core::screen::Screen> document = nullptr);

  // Builds, stores and returns the screen's snapshot from the latest channel
  // samples, this tick's calculated tags and the tags simulator channels serve
  // (collect/realtime/multi_channel_poll.cpp).
  ScreenLive apply_multi_channel_poll(const quarn_core::screen::Screen& screen,
                                      const UltoSamples& external, const UltoSamples& calc,
                                      const std::set<std::string, std::less<>>& sim_tags,
                                      const CommStatus& comm);

 private:
  const quarn_core::Clock* clock_;
  ScreenMap<sim::ScreenSimState> sims_;
  // Per simulated screen, the places of its points for the simulator's
  // visit they were derived from (0: none yet).
  struct SimOrder {
    std::uint64_t visit = 0;
    PointOrder order;
  };
  ScreenMap<SimOrder> sim_orders_;
  ScreenMap<ScreenTrends> trends_;
  ScreenMap<std::shared_ptr<const ScreenLive>> snapshots_;
  // Per screen, the snapshot objects the store made: one that only its pool
  // holds is free to be written over. Stored ones are never changed.
  using LivePool = std::vector<std::shared_ptr<ScreenLive>>;
  ScreenMap<LivePool> pools_;
  // A copy of `snapshot` in a free object of the screen's pool, or a new one.
  std::shared_ptr<const ScreenLive> pooled_copy(std::string_view screen_id,
                                                const ScreenLive& snapshot);
  // Nothing but the store (and the screen's pool) holds `stored`.
  [[nodiscard]] bool store_only(std::string_view screen_id,
                                const std::shared_ptr<const ScreenLive>& stored) const;
  // Lets go of a stored snapshot; one of the pool's that nobody else holds
  // drops its maps first, so that the next snapshot's maps stay unshared.
  void drop_stored(std::string_view screen_id, std::shared_ptr<const ScreenLive>& stored);
  // Per simulated screen, the alarm list its builder took back but does not
  // fill itself: the marks of the pass fill it.
  ScreenMap<SharedList<LiveAlarm>> alarm_rooms_;
  ScreenMap<std::uint64_t> ticks_;
  UltoSamples latest_;
  SampleSources sources_;
};

// Advances the screen's tick counter and returns it: 1 on the first build of
// a screen id (or the first after remove_screen), whichever mode builds it.
std::uint64_t bump_counter(RealtimeStore& store, std::string_view screen_id);

}  // namespace quarn_collect::realtime
