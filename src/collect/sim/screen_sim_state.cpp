#include "collect/sim/screen_sim_state.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "collect/sim/stopped_status.hpp"
#include "collect/ulto/timestamp.hpp"
#include "core/clock.hpp"
#include "core/rounding.hpp"
#include "core/screen/screen.hpp"

namespace quarn_collect::sim {

namespace {

using quarn_core::screen::PointDef;
using quarn_core::screen::PointWithOwnerRef;
using realtime::TrendRing;

constexpr int kBackFill = 16;
constexpr std::int64_t kBackFillStepMs = 5000;

std::optional<double> finite_number(const std::optional<PointValue>& v) {
  const double* d = v ? v->if_number() : nullptr;
  if (d == nullptr || !std::isfinite(*d)) return std::nullopt;
  return *d;
}

// How far a point's value wanders per tick around its definition.
double swing_of(const PointDef& p, double x) {
  if (p.kind == "count") return 0.0;
  // Limits 0 and 100 give a swing of 2.5. The floor of 0.01 matters for narrow bands: 0 to 0.2
  // would give only 0.005.
  if (p.lo && p.hi && *p.lo < *p.hi) return std::max((*p.hi - *p.lo) * 0.025, 0.01);
  if (p.sp && *p.sp != 0.0) return std::abs(*p.sp) * 0.015;
  if (x != 0.0) return std::abs(x) * 0.015;
  return 0.05;
}

// Offsets the back-filled wave of each point so that neighbours differ.
double phase_of(std::string_view id) {
  // The unsigned hash may wrap, and the result is a whole number from 0 to 6: "a" (97) gives 6,
  // "b" (98) gives 0.
  std::uint32_t h = 0;
  for (const char c : id) h = h * 31u + static_cast<unsigned char>(c);
  return static_cast<double>(h % 7u);
}

// A zero point of an equipment that does not run stays at zero.
bool is_flat(double x, std::string_view owner_status) {
  return std::abs(x) < 1e-9 && is_stopped_status(owner_status);
}

// Rounds a simulated value as finely as its defined value x reads: whole
// numbers stay whole, small values keep 2 decimals, the rest 1.
double round_like(double x, double v) {
  const double ax = std::abs(x);
  // Whole-number rounding starts at 10: for x = 50 a value of 50.37 becomes 50, while for x = 5 a
  // value of 5.13 becomes 5.1.
  if (ax >= 10.0 && std::abs(x - std::trunc(x)) < 1e-9) return std::round(v);
  return quarn_core::round_places(v, ax < 2.0 ? 2 : 1);
}

std::string clock_label(const quarn_core::Clock& clock, std::int64_t epoch_ms) {
  return ulto::local_clock_text(clock.local_time(epoch_ms));
}

// The stamp of a step: one per thread, written over in place, so that its
// text keeps its room from tick to tick.
const realtime::TrendStamp& stamp_at(std::string_view label) {
  thread_local realtime::TrendStamp stamp{std::string_view()};
  stamp.assign(label);
  return stamp;
}

}  // namespace

std::uint64_t sim_seed(std::string_view screen_id) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : screen_id) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h | 1u;
}

std::uint64_t splitmix_next(std::uint64_t& state) noexcept {
  state += 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

double splitmix_draw(std::uint64_t& state) noexcept {
  // Dropping 11 bits leaves 53, which a double holds exactly, so the largest result stays just
  // below 1.
  return static_cast<double>(splitmix_next(state) >> 11) * 0x1.0p-53;
}

// Each call advances the shared random state, so adding, dropping or reordering draws changes the
// values of all later ones.
double ScreenSimState::draw() noexcept { return splitmix_draw(random_); }

ScreenSimState ScreenSimState::create(const quarn_core::screen::Screen& screen,
                                      const quarn_core::Clock& clock) {
  ScreenSimState s(sim_seed(screen.id));
  const std::int64_t now = clock.now_ms();
  screen.visit_points([&](const PointWithOwnerRef& e) {
    const PointDef& p = e.point;
    s.values_.insert_or_assign(p.id, p.value);
    TrendRing& ring = s.trends_.insert_or_assign(p.id, TrendRing{}).first->second;
    const std::optional<double> x = finite_number(p.value);
    // A point without a finite number keeps an empty ring and uses up no draw.
    if (!x) return;
    const double a = swing_of(p, *x);
    const double phi = phase_of(p.id);
    const bool flat = is_flat(*x, e.owner_status);
    // Counts down so that the oldest sample, 80 s back, is pushed first and the ring stays in time
    // order.
    for (int u = kBackFill; u >= 1; --u) {
      double v = 0.0;
      if (!flat) {
        const double r = s.draw();
        // Wave and noise together stay within 0.9 of the swing before rounding: with a = 2.5 a
        // sample lies at most 2.25 from the definition.
        v = round_like(*x, *x + std::sin(0.55 * u + phi) * a * 0.55 + (2.0 * r - 1.0) * a * 0.35);
      }
      ring.push(clock_label(clock, now - kBackFillStepMs * u), v);
    }
  });
  return s;
}

ScreenSimState::Slot& ScreenSimState::slot_of(std::size_t i, const std::string& id) {
  if (i < slots_.size() && slots_[i].value->first == id) return slots_[i];
  if (i >= slots_.size()) slots_.resize(i + 1);
  Slot& slot = slots_[i];
  // try_emplace leaves an existing value as it is, so moving a point to another place on the
  // screen does not reset it.
  slot.value = values_.try_emplace(id, std::nullopt).first;
  slot.trend = trends_.try_emplace(id).first;
  return slot;
}

std::span<const realtime::RingRef> ScreenSimState::rings_by_id() {
  // The refs point at the rings themselves, so new samples show through without a rebuild.
  if (rings_by_id_.size() != trends_.size()) {
    rings_by_id_.clear();
    rings_by_id_.reserve(trends_.size());
    for (const auto& [id, ring] : trends_) rings_by_id_.push_back({&id, &ring});
  }
  return rings_by_id_;
}

void ScreenSimState::sync_screen(const quarn_core::screen::Screen& screen,
                                 const quarn_core::Clock& clock) {
  synced_.reset();
  // The clock is read only when a point is new: a step of an unchanged screen
  // reads it once.
  std::optional<std::string> label;
  std::size_t i = 0;
  bool moved = false;
  screen.visit_points([&](const PointWithOwnerRef& e) {
    const PointDef& p = e.point;
    const std::size_t at = i++;
    if (at < slots_.size() && slots_[at].value->first == p.id) return;
    moved = true;
    const auto known = values_.find(p.id);
    if (known != values_.end()) {
      // Known, but not at this place of the visit: the slot follows.
      (void)slot_of(at, p.id);
      return;
    }
    if (!label) label = clock_label(clock, clock.now_ms());
    values_.emplace(p.id, p.value);
    TrendRing& ring = trends_.insert_or_assign(p.id, TrendRing{}).first->second;
    if (const std::optional<double> x = finite_number(p.value)) ring.push(*label, *x);
    (void)slot_of(at, p.id);
  });
  if (moved || visit_ == 0 || slots_.size() != i) {
    slots_.resize(i);
    static std::atomic<std::uint64_t> visits{0};
    visit_ = visits.fetch_add(1, std::memory_order_relaxed) + 1;
  }
}

void ScreenSimState::step(const quarn_core::screen::Screen& screen,
                          const quarn_core::Clock& clock,
                          std::shared_ptr<const quarn_core::screen::Screen> document) {
  if (!document || document != synced_ || visit_ == 0) sync_screen(screen, clock);
  synced_ = std::move(document);
  const std::uint64_t n = ++tick_;
  const realtime::TrendStamp& stamp = stamp_at(clock_label(clock, clock.now_ms()));
  std::size_t i = 0;
  screen.visit_points([&](const PointWithOwnerRef& e) {
    const PointDef& p = e.point;
    // The sync above left slot i on this point.
    Slot& slot = slots_[i++];
    std::optional<PointValue>& current = slot.value->second;

    const std::optional<double> x = finite_number(p.value);
    if (!x) {
      current = p.value;  // texts, booleans and nulls follow their definition at once
      return;
    }
    if (p.kind == "count") {
      const double c = finite_number(current).value_or(*x);
      const bool counts = e.owner_status == "run" && n % 4 == 0;
      current = PointValue(std::round(c) + (counts ? 1.0 : 0.0));
      return;
    }

    double next = 0.0;
    if (!is_flat(*x, e.owner_status)) {
      const double a = swing_of(p, *x);
      const double g = finite_number(current).value_or(*x);
      const double target = p.sp.value_or(*x);
      double v = g + (target - g) * 0.25 + (2.0 * draw() - 1.0) * a;
      // The band only narrows the walk when the definition respects its limits.
      if ((!p.lo || *x >= *p.lo) && (!p.hi || *x <= *p.hi)) {
        if (p.lo) v = std::max(v, *p.lo + 0.2 * a);
        if (p.hi) v = std::min(v, *p.hi - 0.2 * a);
      }
      if (*x >= 0.0 && (!p.lo || *p.lo >= 0.0)) v = std::max(v, 0.0);
      next = round_like(*x, v);
    }
    current = PointValue(next);
    slot.trend->second.push(stamp, next);
  });
}

}  // namespace quarn_collect::sim
