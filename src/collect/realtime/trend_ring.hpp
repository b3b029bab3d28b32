#pragma once
// The short trend of one screen point: the newest 32 good numeric values with
// the time label of their tick, oldest first. The room for all 32 is part of
// the ring itself, so appending never allocates.

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collect/realtime/screen_live.hpp"

namespace quarn_collect::realtime {

class TrendRing {
 public:
  static constexpr std::size_t kCapacity = 32;

  // Appends (t, v); when the ring is full the oldest point goes first.
  void push(std::string_view t, double v);

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  // The i-th point, 0 the oldest; i < size().
  [[nodiscard]] const TrendPoint& operator[](std::size_t i) const noexcept {
    return slots_[(head_ + i) % kCapacity];
  }
  // The points, oldest first.
  [[nodiscard]] std::vector<TrendPoint> to_list() const;

 private:
  std::array<TrendPoint, kCapacity> slots_{};
  std::size_t head_ = 0;  // slot of the oldest point
  std::size_t size_ = 0;
};

// The rings of one screen, by point id; points sharing an id share a ring.
using ScreenTrends = std::map<std::string, TrendRing, std::less<>>;

// Appends (t, v) to the ring of `point_id`, creating the ring on first use.
void append_trend(ScreenTrends& trends, std::string_view point_id, std::string_view t, double v);

// Every ring as a list, oldest first, ordered by point id: a snapshot's trends.
[[nodiscard]] TrendLists trend_lists(
    const ScreenTrends& trends);

}  // namespace quarn_collect::realtime
