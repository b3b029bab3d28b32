#pragma once
// Where each point of a screen's visit stands in its snapshot, whose points
// are ordered by the bytes of their ids. Projects drawn by hand number their
// points ("p9" before "p10"), so the visit is rarely in that order; a builder
// that keeps these places while the visit keeps its ids writes every point
// straight where it belongs instead of sorting the snapshot each tick.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quarn_collect::realtime {

struct PointOrder {
  // place[i]: the entry of the i-th point visited. Points that share an id
  // share its entry, which the last of them writes, as a map assigned in
  // visit order keeps the last.
  std::vector<std::uint32_t> place;
  std::size_t count = 0;  // entries: the distinct ids
};

// The places of `ids`, given in visit order.
[[nodiscard]] PointOrder point_order(std::span<const std::string_view> ids);

}  // namespace quarn_collect::realtime
