/*
 * Resolves rule tag names to definitions and cell numbers in three steps: it collects the names
 * the rules read, scans the tag table once to attach definitions, then binds each rule through a
 * cache so that `cell_of` runs once per distinct name. The captures of the rules share one vector,
 * in which a rule owns an index range.
 */
#include "alarm/engine/bound_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "core/text/white_space.hpp"

namespace quarn_alarm::engine {

using quarn_core::alarm::AlarmRule;
using quarn_core::tag_table::TagDef;

// Relies on the sort of `ids` that ends bind_rules.
bool BoundRules::lists(std::string_view rule_id) const {
  return std::ranges::binary_search(ids, rule_id);
}

BoundRules bind_rules(std::span<const AlarmRule> rules, std::span<const TagDef> tags,
                      const quarn_core::tag_table::CellNumberOf& cell_of) {
  BoundRules out;
  out.rules = rules;
  out.tags = tags;
  // Only the names the rules read are looked up: the table may be far larger.
  std::unordered_map<std::string_view, const TagDef*> defs;
  for (const AlarmRule& r : rules) {
    // A name missing from the tag table keeps this null definition. The rule's tag is taken
    // untrimmed, unlike the snapshot tags.
    defs.try_emplace(r.tag, nullptr);
    for (const std::string& s : r.snapshot_tags)
      if (const std::string_view t = quarn_core::text::trim(s); !t.empty()) defs.try_emplace(t, nullptr);
  }
  for (const TagDef& t : tags)
    if (const auto it = defs.find(t.name); it != defs.end()) it->second = &t;
  std::unordered_map<std::string_view, std::optional<std::uint32_t>> cells;
  const auto bound_tag = [&](std::string_view name) {
    auto [it, fresh] = cells.try_emplace(name);
    if (fresh) it->second = cell_of(name);
    // `at` cannot throw: the first loop entered the same names, trimmed the same way.
    return BoundTag{name, defs.at(name), it->second};
  };

  out.bound.reserve(rules.size());
  out.ids.reserve(rules.size());
  std::vector<std::string_view> names;
  for (const AlarmRule& r : rules) {
    BoundRule b;
    b.tag = bound_tag(r.tag);
    if (r.device_screen_id && r.device_unit_id)
      b.device_key = fmt::format("{}/{}", *r.device_screen_id, *r.device_unit_id);
    names.assign({std::string_view(r.tag)});
    for (const std::string& s : r.snapshot_tags)
      if (const std::string_view t = quarn_core::text::trim(s); !t.empty()) names.push_back(t);
    // unique drops neighbours only, hence the sort. Tag "b" with snapshot tags "a" and " b "
    // captures "a", "b".
    std::ranges::sort(names);
    const auto [first, last] = std::ranges::unique(names);
    names.erase(first, last);
    b.captures_begin = static_cast<std::uint32_t>(out.captures.size());
    for (const std::string_view name : names) out.captures.push_back(bound_tag(name));
    b.captures_end = static_cast<std::uint32_t>(out.captures.size());
    out.bound.push_back(std::move(b));
    out.ids.push_back(r.id);
  }
  std::ranges::sort(out.ids);
  return out;
}

}  // namespace quarn_alarm::engine
