/*
 * Flattens the tags of all groups into one entry list and numbers the entries twice: equal tags
 * share a tag slot, equal pairs of group id and tag share a memory slot. Sorting entry indices
 * brings equal keys side by side, so a slot number rises only where a key differs from the one
 * before it.
 */
#include "history/history_store/bound_groups.hpp"

#include <algorithm>
#include <atomic>
#include <tuple>

#include "core/text/white_space.hpp"

namespace quarn_history::history_store {

namespace {

// Starts at 1, so no binding gets serial 0, which the engine uses for "no binding remembered".
std::atomic<std::uint64_t> binding_serial{1};

}  // namespace

BoundGroups bind_groups(std::span<const quarn_core::history::HistoryGroup> groups,
                        const quarn_core::tag_table::CellNumberOf& cell_of) {
  BoundGroups out;
  out.groups = groups;
  out.serial = binding_serial.fetch_add(1);
  out.group_end.reserve(groups.size());
  std::vector<std::string_view> group_ids;  // per entry
  for (const auto& group : groups) {
    for (const std::string& listed : group.tags) {
      const std::string_view tag = quarn_core::text::trim(listed);
      if (tag.empty()) continue;
      out.entries.push_back(BoundEntry{.tag = tag, .cell = std::nullopt});
      group_ids.push_back(group.id);
    }
    // Also runs for a disabled or empty group, which keeps group_end parallel to groups: 2, 0 and
    // 3 usable tags give 2, 2, 5.
    out.group_end.push_back(static_cast<std::uint32_t>(out.entries.size()));
  }

  // Slots by sorting the entries' numbers rather than by a map of names:
  // no allocation per tag.
  std::vector<std::uint32_t> order(out.entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto tag_of = [&](std::uint32_t i) { return out.entries[i].tag; };
  std::ranges::sort(order, {}, tag_of);
  for (std::size_t k = 0; k < order.size(); ++k) {
    BoundEntry& e = out.entries[order[k]];
    // Tags b, a, b sort to a, b, b: a gets slot 0, both b entries get slot 1, and cell_of runs
    // only twice.
    if (k == 0 || tag_of(order[k - 1]) != e.tag) {
      e.cell = cell_of(e.tag);
      ++out.tag_slots;
    } else {
      e.cell = out.entries[order[k - 1]].cell;
    }
    e.tag_slot = out.tag_slots - 1;
  }
  const auto memory_of = [&](std::uint32_t i) { return std::tuple(group_ids[i], out.entries[i].tag); };
  std::ranges::sort(order, {}, memory_of);
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k == 0 || memory_of(order[k - 1]) != memory_of(order[k])) ++out.memory_slots;
    out.entries[order[k]].memory_slot = out.memory_slots - 1;
  }
  return out;
}

}  // namespace quarn_history::history_store
