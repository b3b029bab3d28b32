#pragma once
// Lane assignment: in which step along the main flow every unit stands.
// Lane 0 holds the sources; units of one "parallel" group share a lane key
// (the group's id) and so one lane. No coordinates: the placers turn lanes
// into positions.

#include <cstddef>
#include <cstdint>
#include <ranges>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/screen/screen.hpp"

namespace quarn_design::layout {

// Lane key -> lane index; one entry per lane key, iteration order meaningless.
using LaneMap = std::unordered_map<std::string, std::uint64_t>;
using InDegreeMap = std::unordered_map<std::string, std::size_t>;
// 64-bit although orders are 32-bit: the flow pushes a rank up by at most the
// number of keys, so an order of INT32_MAX with a successor cannot overflow.
using RankMap = std::unordered_map<std::string, std::int64_t>;

// When every lane key has an `order`, the orders are the ranks. Otherwise
// "flow" and "transfer" links layer the keys breadth-first from those without
// upstream (orders are lower bounds), and keys on or below a cycle take their
// order or else their position in the key list. Distinct ranks, ascending,
// are numbered densely. An empty screen gives an empty map.
[[nodiscard]] LaneMap place_lanes(const quarn_core::screen::Screen& screen);

// The keys of in-degree 0, lazily and in key-list order. A view over both
// arguments: they must outlive it. Every key must have an in-degree entry.
[[nodiscard]] inline auto zero_in_degree_keys(const std::vector<std::string>& keys,
                                              const InDegreeMap& in_degree) {
  return keys | std::views::filter([&in_degree](const std::string& k) {
           const auto it = in_degree.find(k);
           return it != in_degree.end() && it->second == 0;
         });
}

// The rank values, ascending, each once: a value's position is its lane.
[[nodiscard]] std::vector<std::int64_t> distinct_ranks(const RankMap& ranks);

}  // namespace quarn_design::layout
