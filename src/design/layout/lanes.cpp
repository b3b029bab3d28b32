/*
 * Assigns each lane key a dense lane number. Units are first folded into keys, with the members of
 * a parallel group standing under the group's id. Ranks then come straight from the orders when
 * every key has one, and otherwise from a breadth-first pass over the layering links with a
 * fallback for cycles. The working vectors share one position per key, and `index` translates a
 * key into that position. The last step compresses the ranks, so gaps between orders leave no
 * empty lanes.
 */
#include "design/layout/lanes.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "design/layout/styles.hpp"

namespace quarn_design::layout {

namespace {

// Links of other kinds have no effect on ranks.
bool layers(std::string_view link_kind) { return link_kind == "flow" || link_kind == "transfer"; }

}  // namespace

std::vector<std::int64_t> distinct_ranks(const RankMap& ranks) {
  std::vector<std::int64_t> out;
  out.reserve(ranks.size());
  for (const auto& [key, rank] : ranks) out.push_back(rank);
  std::ranges::sort(out);
  const auto tail = std::ranges::unique(out);
  out.erase(tail.begin(), tail.end());
  return out;
}

LaneMap place_lanes(const quarn_core::screen::Screen& screen) {
  // Views into the screen, which outlives the call.
  std::unordered_map<std::string_view, std::string_view> member_of;
  // A unit listed in several parallel groups ends up in the last one, because later groups
  // overwrite earlier ones.
  for (const auto& g : screen.groups) {
    if (g.kind != kGroupParallel) continue;
    for (const std::string& m : g.members) member_of.insert_or_assign(m, g.id);
  }
  const auto key_of = [&member_of](std::string_view id) {
    const auto it = member_of.find(id);
    return it == member_of.end() ? id : it->second;
  };

  std::vector<std::string> keys;
  // The keys here view the screen's strings, not those in `keys`, which may move when that vector
  // grows.
  std::unordered_map<std::string_view, std::size_t> index;
  std::vector<std::optional<std::int32_t>> order;
  for (const auto& u : screen.units) {
    const std::string_view key = key_of(u.id);
    auto [it, fresh] = index.try_emplace(key, keys.size());
    if (fresh) {
      keys.emplace_back(key);
      order.emplace_back();
    }
    // A group takes the smallest order among its members: 5 and 3 give 3.
    if (u.order) {
      auto& o = order[it->second];
      o = o ? std::min(*o, *u.order) : *u.order;
    }
  }
  const std::size_t n = keys.size();

  std::vector<std::int64_t> rank(n, 0);
  const bool all_ordered = n > 0 && std::ranges::all_of(order, [](const auto& o) { return o.has_value(); });
  if (all_ordered) {
    for (std::size_t k = 0; k < n; ++k) rank[k] = *order[k];
  } else {
    InDegreeMap in_degree;
    in_degree.reserve(n);
    // Element addresses of an unordered map survive rehashing.
    std::vector<std::size_t*> degree(n);
    for (std::size_t k = 0; k < n; ++k) degree[k] = &in_degree.try_emplace(keys[k], 0).first->second;

    std::vector<std::vector<std::size_t>> successors(n);
    std::unordered_set<std::uint64_t> seen;  // from * n + to: each pair layers once
    for (const auto& l : screen.links) {
      if (!layers(l.kind)) continue;
      const std::string_view from = key_of(l.from);
      const std::string_view to = key_of(l.to);
      // A link inside one group would keep its own key's in-degree above 0 and make it look like a
      // cycle.
      if (from == to) continue;
      const auto f = index.find(from);
      const auto t = index.find(to);
      if (f == index.end() || t == index.end()) continue;
      if (!seen.insert(static_cast<std::uint64_t>(f->second) * n + t->second).second) continue;
      successors[f->second].push_back(t->second);
      ++*degree[t->second];
    }

    for (std::size_t k = 0; k < n; ++k) rank[k] = order[k].value_or(0);
    // Each key reaches in-degree 0 at most once, so the queue never exceeds n.
    std::vector<std::size_t> queue;
    queue.reserve(n);
    for (const std::string& k : zero_in_degree_keys(keys, in_degree)) queue.push_back(index.at(k));
    std::vector<bool> processed(n, false);
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::size_t k = queue[head];
      processed[k] = true;
      for (const std::size_t s : successors[k]) {
        // The longest path wins: with A to B, B to C and A to C, C gets rank 2, not 1. A key is
        // queued only after its last upstream key, so its rank is final by then.
        rank[s] = std::max(rank[s], rank[k] + 1);
        if (--*degree[s] == 0) queue.push_back(s);
      }
    }
    // A cycle and everything below it is never freed: fall back to the
    // order, or to the position in the key list.
    for (std::size_t k = 0; k < n; ++k) {
      // This also replaces a rank that processed upstream keys had already raised.
      if (!processed[k]) rank[k] = order[k] ? *order[k] : static_cast<std::int64_t>(k);
    }
  }

  RankMap ranks;
  ranks.reserve(n);
  for (std::size_t k = 0; k < n; ++k) ranks.emplace(keys[k], rank[k]);
  const std::vector<std::int64_t> lanes = distinct_ranks(ranks);
  LaneMap out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    // Ranks 0, 5 and 9 become lanes 0, 1 and 2.
    const auto pos = std::ranges::lower_bound(lanes, rank[k]) - lanes.begin();
    out.emplace(std::move(keys[k]), static_cast<std::uint64_t>(pos));
  }
  return out;
}

}  // namespace quarn_design::layout
