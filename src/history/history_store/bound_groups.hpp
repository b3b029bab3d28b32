#pragma once
// The tags the history groups record, resolved once per version of the
// groups and of the numbering of the live values, so that a tick reads its
// values by number and finds each group's memory of a tag by number too.
// Borrows the groups, which must outlive it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/history/group.hpp"
#include "core/tag_table/live_value.hpp"

namespace quarn_history::history_store {

struct BoundEntry {
  std::string_view tag;  // trimmed, never blank; a view into the group
  std::optional<std::uint32_t> cell;
  std::uint32_t tag_slot = 0;     // one per distinct tag
  std::uint32_t memory_slot = 0;  // one per distinct group id and tag
};

struct BoundGroups {
  std::span<const quarn_core::history::HistoryGroup> groups;
  std::vector<BoundEntry> entries;  // every group's, group after group, as listed
  std::vector<std::uint32_t> group_end;  // per group, the end of its entries
  std::uint32_t tag_slots = 0;
  std::uint32_t memory_slots = 0;
  // Distinct for every binding the process made: what an engine keeps of
  // one binding is known by it.
  std::uint64_t serial = 0;

  [[nodiscard]] std::span<const BoundEntry> entries_of(std::size_t group) const {
    const std::uint32_t begin = group == 0 ? 0 : group_end[group - 1];
    return std::span(entries).subspan(begin, group_end[group] - begin);
  }
};

// `cell_of` numbers each trimmed tag; a tag without a number reads as no value.
[[nodiscard]] BoundGroups bind_groups(std::span<const quarn_core::history::HistoryGroup> groups,
                                      const quarn_core::tag_table::CellNumberOf& cell_of);

}  // namespace quarn_history::history_store
