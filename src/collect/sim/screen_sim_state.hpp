#pragma once
// The simulator's state of one screen, kept by the realtime store per screen
// id: a value and a short trend per point id, advanced once per collection
// tick. The random source is seeded from the screen id, so the same screen
// with the same points and the same ticks yields the same values; only the
// time labels depend on the clock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collect/realtime/trend_ring.hpp"
#include "core/screen/point_value.hpp"

namespace quarn_core {
class Clock;
}
namespace quarn_core::screen {
struct Screen;
}

namespace quarn_collect::sim {

using quarn_core::screen::PointValue;

// Point id to its current simulated value; none where the point defines none.
using SimValues = std::map<std::string, std::optional<PointValue>, std::less<>>;

class ScreenSimState {
 public:
  // A fresh state: every point's defined value, and for each numeric point a
  // trend back-filled with 16 samples 5 s apart that end 5 s before now.
  // Copies and moves look their points up anew (the kept slots point into
  // the maps they came from), so their next step starts a new visit.
  ScreenSimState(const ScreenSimState& o)
      : tick_(o.tick_), random_(o.random_), values_(o.values_), trends_(o.trends_) {}
  ScreenSimState(ScreenSimState&& o) noexcept
      : tick_(o.tick_), random_(o.random_), values_(std::move(o.values_)),
        trends_(std::move(o.trends_)) {
    o.forget_places();
  }
  ScreenSimState& operator=(const ScreenSimState& o) {
    if (this != &o) *this = ScreenSimState(o);
    return *this;
  }
  ScreenSimState& operator=(ScreenSimState&& o) noexcept {
    tick_ = o.tick_;
    random_ = o.random_;
    values_ = std::move(o.values_);
    trends_ = std::move(o.trends_);
    forget_places();
    if (this != &o) o.forget_places();
    return *this;
  }

  [[nodiscard]] static ScreenSimState create(const quarn_core::screen::Screen& screen,
                                             const quarn_core::Clock& clock);

  // Admits the points of an edited screen whose ids are not known yet, with
  // their defined value and a one-sample trend. Known ids are not reset and
  // ids that left the screen are kept.
  void sync_screen(const quarn_core::screen::Screen& screen, const quarn_core::Clock& clock);

  // One tick for every point of the screen (after sync_screen): counters
  // count, numeric points walk towards their set point within their limits,
  // other values follow their definition. `document`, when given, is the
  // shared definition `screen` was read from: stepped again with the one it
  // last synced, the state skips the sync, whose points it already holds.
  void step(const quarn_core::screen::Screen& screen, const quarn_core::Clock& clock,
            std::shared_ptr<const quarn_core::screen::Screen> document = nullptr);

  [[nodiscard]] std::uint64_t tick() const noexcept { return tick_; }
  [[nodiscard]] std::uint64_t random_state() const noexcept { return random_; }
  [[nodiscard]] const SimValues& values() const noexcept { return values_; }
  [[nodiscard]] const realtime::ScreenTrends& trends() const noexcept { return trends_; }
  // The same rings as one array ordered by id, for a builder that walks them
  // every tick: derived again only when a ring was added.
  [[nodiscard]] std::span<const realtime::RingRef> rings_by_id();
  // The value of the i-th point of the last step's visit, i below its point
  // count: the builder visits the same screen right after the step.
  [[nodiscard]] const std::optional<PointValue>& stepped(std::size_t i) const noexcept {
    return slots_[i].value->second;
  }
  // Names the last step's visit: unchanged while every step finds the same
  // ids at the same places, a number never given out before once one does
  // not (of any state), so a builder may key what it derives from the ids
  // on it.
  [[nodiscard]] std::uint64_t visit() const noexcept { return visit_; }

 private:
  explicit ScreenSimState(std::uint64_t seed) : random_(seed) {}

  double draw() noexcept;
  // What points into the maps, dropped from a state whose maps moved away:
  // stepped again, it starts over instead of writing into the new owner's.
  void forget_places() noexcept {
    slots_.clear();
    rings_by_id_.clear();
    visit_ = 0;
    synced_.reset();
  }

  // The entries of the i-th point visited, kept from the last visit: while
  // the screen keeps its points a step finds each by checking one id.
  struct Slot {
    SimValues::iterator value;
    realtime::ScreenTrends::iterator trend;
  };
  // Slot i when it still belongs to `id`, else looked up (and created).
  Slot& slot_of(std::size_t i, const std::string& id);

  std::uint64_t tick_ = 0;
  std::uint64_t random_;
  SimValues values_;
  realtime::ScreenTrends trends_;
  std::vector<Slot> slots_;
  std::uint64_t visit_ = 0;  // none yet: the next sync names one
  // The definition of the last sync when known; held, so that no other
  // definition can take its address.
  std::shared_ptr<const quarn_core::screen::Screen> synced_;
  // Rings are only ever added, so their count tells whether the array still
  // covers them; a copy or move starts without it.
  std::vector<realtime::RingRef> rings_by_id_;
};

// The seed of a screen's random source: the 64-bit FNV-1a hash of its id with
// the lowest bit set.
[[nodiscard]] std::uint64_t sim_seed(std::string_view screen_id) noexcept;

// Advances a SplitMix64 state once and returns its mixed output.
[[nodiscard]] std::uint64_t splitmix_next(std::uint64_t& state) noexcept;

// The next SplitMix64 output as a draw in [0, 1) with 53 random bits.
[[nodiscard]] double splitmix_draw(std::uint64_t& state) noexcept;

}  // namespace quarn_collect::sim
