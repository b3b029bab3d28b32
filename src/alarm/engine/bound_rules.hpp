#pragma once
// The names the alarm rules read, resolved once per version of the rules and
// of the numbering of the live values, so that a pass reads its values by
// number: per rule the cell and definition of its tag, its device key and
// what its alarm snapshot captures. Borrows the rules and the tag table,
// which must outlive it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/alarm/rule.hpp"
#include "core/tag_table/live_value.hpp"
#include "core/tag_table/tag_def.hpp"

namespace quarn_alarm::engine {

struct BoundTag {
  std::string_view name;  // a view into the rule
  const quarn_core::tag_table::TagDef* def = nullptr;  // the table's last tag of that name
  std::optional<std::uint32_t> cell;
};

struct BoundRule {
  BoundTag tag;  // the rule's tag as written
  std::optional<std::string> device_key;  // "<screen id>/<unit id>" when it names both
  // The rule's tag and its trimmed, non-blank snapshot tags, once each in
  // name order: entries [captures_begin, captures_end) of BoundRules::captures.
  std::uint32_t captures_begin = 0;
  std::uint32_t captures_end = 0;
};

struct BoundRules {
  std::span<const quarn_core::alarm::AlarmRule> rules;
  std::span<const quarn_core::tag_table::TagDef> tags;
  std::vector<BoundRule> bound;     // one per rule, in the rules' order
  std::vector<BoundTag> captures;   // the snapshot tags of every rule, rule after rule
  std::vector<std::string_view> ids;  // the rules' ids, sorted

  [[nodiscard]] std::span<const BoundTag> captures_of(const BoundRule& rule) const {
    return std::span(captures).subspan(rule.captures_begin, rule.captures_end - rule.captures_begin);
  }
  [[nodiscard]] bool lists(std::string_view rule_id) const;
};

// `cell_of` numbers each name the rules read; a name without a number reads
// as no value.
[[nodiscard]] BoundRules bind_rules(std::span<const quarn_core::alarm::AlarmRule> rules,
                                    std::span<const quarn_core::tag_table::TagDef> tags,
                                    const quarn_core::tag_table::CellNumberOf& cell_of);

}  // namespace quarn_alarm::engine
