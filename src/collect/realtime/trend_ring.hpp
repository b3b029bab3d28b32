#pragma once
// The short trend of one screen point: the newest 32 good numeric values with
// the time label of their tick, oldest first. The ring writes each point's
// text once, when it enters, into storage that the snapshots' windows share
// (trend_window.hpp); every 16 appends it moves to fresh storage.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collect/realtime/screen_live.hpp"
#include "collect/realtime/trend_window.hpp"

namespace quarn_collect::realtime {

class TrendRing {
 public:
  static constexpr std::size_t kCapacity = 32;

  TrendRing() = default;
  // A copy appends into storage of its own: two rings never append to one.
  TrendRing(const TrendRing& other);
  TrendRing& operator=(const TrendRing& other);
  TrendRing(TrendRing&&) noexcept = default;
  TrendRing& operator=(TrendRing&&) noexcept = default;

  // Appends (t, v); when the ring is full the oldest point goes first.
  void push(std::string_view t, double v);
  // The same at a tick's stamp, which every ring of the tick shares.
  void push(const TrendStamp& t, double v);

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  // The i-th point, 0 the oldest; i < size().
  [[nodiscard]] const TrendPoint& operator[](std::size_t i) const noexcept {
    return (*log_)[from_ + i];
  }
  // The points as they stand now; later appends leave the window as it is.
  [[nodiscard]] TrendWindow window() const { return {log_, from_, size_, text_, text_size_}; }
  // The points, oldest first.
  [[nodiscard]] std::vector<TrendPoint> to_list() const { return window().to_list(); }

 private:
  // Appends `point` with its element text.
  void enter(const TrendPoint& point, std::string_view text);
  // Finds the points' text again after they changed: a window taken every
  // tick then reads it here, not in the log.
  void note_text() noexcept;

  std::shared_ptr<TrendLog> log_;
  std::size_t from_ = 0;  // index in log_ of the oldest point
  std::size_t size_ = 0;
  const char* text_ = nullptr;  // of the points, null when one has none
  std::size_t text_size_ = 0;
};

// The rings of one screen, by point id; points sharing an id share a ring.
using ScreenTrends = std::map<std::string, TrendRing, std::less<>>;

// Appends (t, v) to the ring of `point_id`, creating the ring on first use.
void append_trend(ScreenTrends& trends, std::string_view point_id, std::string_view t, double v);

// A ring with its id, held by a builder that walks the same rings every tick
// (the map's nodes stay put while it holds them).
struct RingRef {
  const std::string* id;
  const TrendRing* ring;
};

// Every ring's window, ordered by point id: a snapshot's trends.
[[nodiscard]] TrendLists trend_lists(const ScreenTrends& trends);
// The same written over `out`, whose entries keep their room.
void trend_lists(const ScreenTrends& trends, TrendLists& out);
// The same from rings already ordered by id.
void trend_lists(std::span<const RingRef> rings, TrendLists& out);

}  // namespace quarn_collect::realtime
