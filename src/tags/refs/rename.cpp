/*
 * Rewrites tag names in place in screens, formulas, alarm rules, history groups and OEE
 * equipments. The public functions come in a single and a many form which differ in the lookup
 * they pass down, One or Many; the rename_in_* templates walk the records and rename_text changes
 * a stored name. Formulas go through the expr rewriters instead, because a name there is a token
 * inside a longer text. Screens are rewritten before formulas, so a formula error leaves the
 * screens already changed.
 */
#include "tags/refs/rename.hpp"

#include <optional>

#include "core/text/white_space.hpp"
#include "tags/expr/idents.hpp"
#include "tags/refs/reference_walk.hpp"

namespace quarn_tags::refs {

namespace {

using quarn_core::text::trim;

// A rename by a lookup: the new name of a stored (trimmed) name, if it has one.
struct One {
  // Views of the caller's names, which must outlive the walk; the lookup is built and used within
  // one call.
  std::string_view from, to;
  [[nodiscard]] std::optional<std::string_view> operator()(std::string_view name) const {
    if (name == from) return to;
    return std::nullopt;
  }
};
// Each stored name is looked up once, by its old text, so pairs cannot chain: with A→B and B→A, a
// point on A ends as B and is not carried back to A. The map is held by reference and must stay
// unchanged during the walk.
struct Many {
  const expr::IdentRenames& renames;
  [[nodiscard]] std::optional<std::string_view> operator()(std::string_view name) const {
    const auto it = renames.find(name);
    if (it == renames.end()) return std::nullopt;
    return std::string_view(it->second);
  }
};

// Sets `stored` to its new name when its trimmed text has one; whether it
// did. A blank stored name is no use of any tag.
template <class NewNameOf>
bool rename_text(std::string& stored, const NewNameOf& new_name_of) {
  const std::string_view name = trim(stored);
  if (name.empty()) return false;
  const std::optional<std::string_view> to = new_name_of(name);
  if (!to) return false;
  // Replaces the whole text, so outer blanks go too: with T1→T2, " T1 " becomes "T2". `name` is a
  // view into `stored` and must not be used after this line.
  stored.assign(*to);
  // True means that the lookup had an entry, not that the text differs: a pair T1→T1 given to Many
  // still marks its record as changed.
  return true;
}

// An absent tag stays absent and counts as unchanged; the test also guards the dereference.
template <class NewNameOf>
bool rename_optional(std::optional<std::string>& stored, const NewNameOf& new_name_of) {
  return stored && rename_text(*stored, new_name_of);
}

// Runs `rename` over every record, counting and noting those it changed.
template <class T, class Rename>
std::size_t rename_each(std::span<T> records, std::vector<std::size_t>* changed_at,
                        Rename&& rename) {
  std::size_t changed = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!rename(records[i])) continue;
    ++changed;
    // Positions are appended and the list is not cleared first, so the notes of several renames
    // add up and may name a record twice. If records 0 and 2 change, this call appends 0 and 2 and
    // returns 2.
    if (changed_at) changed_at->push_back(i);
  }
  return changed;
}

template <class NewNameOf>
std::vector<std::string> rename_in_screens(std::span<quarn_core::screen::Screen> screens,
                                           const NewNameOf& new_name_of) {
  std::vector<std::string> touched;
  for (auto& s : screens) {
    bool changed = false;
    for (auto& u : s.units) {
      // `|=` evaluates its right side even when `changed` is already true. With `||` the renames
      // after the first hit would be skipped; the loops further down rely on this too.
      for (auto& p : u.points) changed |= rename_optional(p.tag, new_name_of);
      changed |= rename_optional(u.status_tag, new_name_of);
    }
    for (auto& l : s.links) {
      for (auto& p : l.points) changed |= rename_optional(p.tag, new_name_of);
    }
    // Noted after all units and links are done, so a screen with several renamed points is listed
    // once.
    if (changed) touched.push_back(s.id);
  }
  return touched;
}

template <class RenameFormula>
quarn_core::Status rename_in_formulas(std::span<quarn_core::tag_table::TagDef> tags,
                                      RenameFormula&& rename_formula) {
  for (auto& t : tags) {
    // Text in the expression of a tag that is not calculated is left alone. A blank formula is
    // skipped, so it never reaches the tokenizer and cannot fail the whole rename.
    if (t.kind != quarn_core::tag_table::TagKind::calc || trim(t.expression).empty()) continue;
    auto renamed = rename_formula(t.expression);
    // Stops at the first failure. That formula keeps its old text, while the tags before it
    // already hold their new ones.
    if (!renamed) return std::unexpected(std::move(renamed.error()));
    t.expression = std::move(*renamed);
  }
  return {};
}

template <class NewNameOf>
std::size_t rename_in_rules(std::span<quarn_core::alarm::AlarmRule> rules,
                            std::vector<std::size_t>* changed_at, const NewNameOf& new_name_of) {
  return rename_each(rules, changed_at, [&](quarn_core::alarm::AlarmRule& r) {
    // The watched tag and the snapshots feed one flag, so rename_each counts the rule once however
    // many of its names changed.
    bool changed = rename_text(r.tag, new_name_of);
    for (std::string& snap : r.snapshot_tags) changed |= rename_text(snap, new_name_of);
    return changed;
  });
}

template <class NewNameOf>
std::size_t rename_in_groups(std::span<quarn_core::history::HistoryGroup> groups,
                             std::vector<std::size_t>* changed_at, const NewNameOf& new_name_of) {
  return rename_each(groups, changed_at, [&](quarn_core::history::HistoryGroup& g) {
    bool changed = false;
    for (std::string& tag : g.tags) changed |= rename_text(tag, new_name_of);
    return changed;
  });
}

template <class NewNameOf>
std::size_t rename_in_equipments(std::span<quarn_core::oee::EquipmentOeeConfig> equipments,
                                 std::vector<std::size_t>* changed_at,
                                 const NewNameOf& new_name_of) {
  return rename_each(equipments, changed_at, [&](quarn_core::oee::EquipmentOeeConfig& e) {
    bool changed = false;
    for (const detail::OeeSignal& sig : detail::kOeeSignals) {
      // Uses the same signal table as the reference walk, so a signal added there is both listed
      // as a use and renamed.
      changed |= rename_optional(e.*sig.member, new_name_of);
    }
    return changed;
  });
}

}  // namespace

quarn_core::Result<std::vector<std::string>> apply_rename_references(
    std::string_view old_name, std::string_view new_name,
    std::span<quarn_core::tag_table::TagDef> tags, std::span<quarn_core::screen::Screen> screens) {
  // Returns before any formula is tokenized, so equal names give an empty result even if a formula
  // is broken.
  if (old_name == new_name) return std::vector<std::string>{};
  std::vector<std::string> touched = rename_in_screens(screens, One{old_name, new_name});
  auto formulas = rename_in_formulas(tags, [&](const std::string& text) {
    return expr::rename_ident_in_expr(text, old_name, new_name);
  });
  // The ids in `touched` are dropped here, so on failure the caller is not told which screens were
  // rewritten.
  if (!formulas) return std::unexpected(std::move(formulas.error()));
  return touched;
}

std::size_t apply_rename_alarm_rules(std::string_view old_name, std::string_view new_name,
                                     std::span<quarn_core::alarm::AlarmRule> rules,
                                     std::vector<std::size_t>* changed_at) {
  // Without this test One would match its own new name, and each record using the tag would be
  // counted and noted as changed.
  if (old_name == new_name) return 0;
  return rename_in_rules(rules, changed_at, One{old_name, new_name});
}

std::size_t apply_rename_history_groups(std::string_view old_name, std::string_view new_name,
                                        std::span<quarn_core::history::HistoryGroup> groups,
                                        std::vector<std::size_t>* changed_at) {
  if (old_name == new_name) return 0;
  return rename_in_groups(groups, changed_at, One{old_name, new_name});
}

std::size_t apply_rename_oee_configs(std::string_view old_name, std::string_view new_name,
                                     std::span<quarn_core::oee::EquipmentOeeConfig> equipments,
                                     std::vector<std::size_t>* changed_at) {
  if (old_name == new_name) return 0;
  return rename_in_equipments(equipments, changed_at, One{old_name, new_name});
}

quarn_core::Result<std::vector<std::string>> apply_renames_references(
    const expr::IdentRenames& renames, std::span<quarn_core::tag_table::TagDef> tags,
    std::span<quarn_core::screen::Screen> screens) {
  // With no pairs there is nothing to look up, and no formula is tokenized that could fail.
  if (renames.empty()) return std::vector<std::string>{};
  std::vector<std::string> touched = rename_in_screens(screens, Many{renames});
  auto formulas = rename_in_formulas(tags, [&](const std::string& text) {
    // The whole map goes into one rewrite of the formula. Running the pairs one after another on
    // the result would let A→B and B→C turn A into C.
    return expr::rename_idents_in_expr(text, renames);
  });
  if (!formulas) return std::unexpected(std::move(formulas.error()));
  return touched;
}

std::size_t apply_renames_alarm_rules(const expr::IdentRenames& renames,
                                      std::span<quarn_core::alarm::AlarmRule> rules,
                                      std::vector<std::size_t>* changed_at) {
  // An empty map skips the walk and leaves `changed_at` as it was.
  if (renames.empty()) return 0;
  return rename_in_rules(rules, changed_at, Many{renames});
}

std::size_t apply_renames_history_groups(const expr::IdentRenames& renames,
                                         std::span<quarn_core::history::HistoryGroup> groups,
                                         std::vector<std::size_t>* changed_at) {
  if (renames.empty()) return 0;
  return rename_in_groups(groups, changed_at, Many{renames});
}

std::size_t apply_renames_oee_configs(const expr::IdentRenames& renames,
                                      std::span<quarn_core::oee::EquipmentOeeConfig> equipments,
                                      std::vector<std::size_t>* changed_at) {
  if (renames.empty()) return 0;
  return rename_in_equipments(equipments, changed_at, Many{renames});
}

}  // namespace quarn_tags::refs
