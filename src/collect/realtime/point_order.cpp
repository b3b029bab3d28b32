/*
 * Sorts indices instead of the ids, then numbers the runs of equal ids.
 */
#include "collect/realtime/point_order.hpp"

#include <algorithm>
#include <numeric>

namespace quarn_collect::realtime {

PointOrder point_order(std::span<const std::string_view> ids) {
  std::vector<std::uint32_t> by_id(ids.size());
  std::iota(by_id.begin(), by_id.end(), std::uint32_t{0});
  std::ranges::sort(by_id, [&ids](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });
  PointOrder out;
  out.place.resize(ids.size());
  for (std::size_t k = 0; k < by_id.size(); ++k) {
    // Ids p9, p10, p9 sort as indices 1, 0, 2 in some order of the equals, giving places 1, 0, 1.
    if (k > 0 && ids[by_id[k]] != ids[by_id[k - 1]]) ++out.count;
    out.place[by_id[k]] = static_cast<std::uint32_t>(out.count);
  }
  if (!ids.empty()) ++out.count;
  return out;
}

}  // namespace quarn_collect::realtime
