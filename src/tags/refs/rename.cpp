#include "tags/refs/rename.hpp"

#include <optional>

#include "core/text/white_space.hpp"
#include "tags/expr/idents.hpp"
#include "tags/refs/reference_walk.hpp"

namespace quarn_tags::refs {

namespace {

using quarn_core::text::trim;

// Sets `stored` to `to` when its trimmed text is `from`; whether it did. A
// blank stored name is no use of any tag.
bool rename_text(std::string& stored, std::string_view from, std::string_view to) {
  const std::string_view name = trim(stored);
  if (name.empty() || name != from) return false;
  stored.assign(to);
  return true;
}

bool rename_optional(std::optional<std::string>& stored, std::string_view from,
                     std::string_view to) {
  return stored && rename_text(*stored, from, to);
}

// Runs `rename` over every record, counting and noting those it changed.
template <class T, class Rename>
std::size_t rename_each(std::span<T> records, std::vector<std::size_t>* changed_at,
                        Rename&& rename) {
  std::size_t changed = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!rename(records[i])) continue;
    ++changed;
    if (changed_at) changed_at->push_back(i);
  }
  return changed;
}

}  // namespace

quarn_core::Result<std::vector<std::string>> apply_rename_references(
    std::string_view old_name, std::string_view new_name,
    std::span<quarn_core::tag_table::TagDef> tags, std::span<quarn_core::screen::Screen> screens) {
  std::vector<std::string> touched;
  if (old_name == new_name) return touched;

  for (auto& s : screens) {
    bool changed = false;
    for (auto& u : s.units) {
      for (auto& p : u.points) changed |= rename_optional(p.tag, old_name, new_name);
      changed |= rename_optional(u.status_tag, old_name, new_name);
    }
    for (auto& l : s.links) {
      for (auto& p : l.points) changed |= rename_optional(p.tag, old_name, new_name);
    }
    if (changed) touched.push_back(s.id);
  }

  for (auto& t : tags) {
    if (t.kind != quarn_core::tag_table::TagKind::calc || trim(t.expression).empty()) continue;
    auto renamed = expr::rename_ident_in_expr(t.expression, old_name, new_name);
    if (!renamed) return std::unexpected(std::move(renamed.error()));
    t.expression = std::move(*renamed);
  }
  return touched;
}

std::size_t apply_rename_alarm_rules(std::string_view old_name, std::string_view new_name,
                                     std::span<quarn_core::alarm::AlarmRule> rules,
                                     std::vector<std::size_t>* changed_at) {
  if (old_name == new_name) return 0;
  return rename_each(rules, changed_at, [&](quarn_core::alarm::AlarmRule& r) {
    bool changed = rename_text(r.tag, old_name, new_name);
    for (std::string& snap : r.snapshot_tags) changed |= rename_text(snap, old_name, new_name);
    return changed;
  });
}

std::size_t apply_rename_history_groups(std::string_view old_name, std::string_view new_name,
                                        std::span<quarn_core::history::HistoryGroup> groups,
                                        std::vector<std::size_t>* changed_at) {
  if (old_name == new_name) return 0;
  return rename_each(groups, changed_at, [&](quarn_core::history::HistoryGroup& g) {
    bool changed = false;
    for (std::string& tag : g.tags) changed |= rename_text(tag, old_name, new_name);
    return changed;
  });
}

std::size_t apply_rename_oee_configs(std::string_view old_name, std::string_view new_name,
                                     std::span<quarn_core::oee::EquipmentOeeConfig> equipments,
                                     std::vector<std::size_t>* changed_at) {
  if (old_name == new_name) return 0;
  return rename_each(equipments, changed_at, [&](quarn_core::oee::EquipmentOeeConfig& e) {
    bool changed = false;
    for (const detail::OeeSignal& sig : detail::kOeeSignals) {
      changed |= rename_optional(e.*sig.member, old_name, new_name);
    }
    return changed;
  });
}

}  // namespace quarn_tags::refs
