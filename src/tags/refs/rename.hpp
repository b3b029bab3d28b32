#pragma once
// Rewriting a tag name in every place that uses it. The tag's own `name` is
// the caller's to change; these rewrite only the uses. Stored names are
// compared trimmed and the new name is stored exactly as given. Equal old and
// new names change nothing.
//
// The alarm, history and OEE rewrites count the records they changed and, when
// given `changed_at`, append those records' positions (ascending), so a caller
// running several renames can count distinct records across them.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/alarm/rule.hpp"
#include "core/error.hpp"
#include "core/history/group.hpp"
#include "core/oee/equipment.hpp"
#include "core/screen/screen.hpp"
#include "core/tag_table/tag_def.hpp"
#include "tags/expr/idents.hpp"

namespace quarn_tags::refs {

// Unit points, unit status tags and link points, then every calculated tag's
// formula (token-exact). Gives the ids of the changed screens, each once, in
// screen order. Fails with the formula rewrite's error unchanged (invalid_input)
// at the first formula that cannot be tokenized; what was changed up to there
// stays changed, so the caller must not save its copies.
[[nodiscard]] quarn_core::Result<std::vector<std::string>> apply_rename_references(
    std::string_view old_name, std::string_view new_name,
    std::span<quarn_core::tag_table::TagDef> tags, std::span<quarn_core::screen::Screen> screens);

// The monitored tag and the snapshot tags; a rule changed in both counts once.
std::size_t apply_rename_alarm_rules(std::string_view old_name, std::string_view new_name,
                                     std::span<quarn_core::alarm::AlarmRule> rules,
                                     std::vector<std::size_t>* changed_at = nullptr);

std::size_t apply_rename_history_groups(std::string_view old_name, std::string_view new_name,
                                        std::span<quarn_core::history::HistoryGroup> groups,
                                        std::vector<std::size_t>* changed_at = nullptr);

// The five signals; an equipment changed in several counts once.
std::size_t apply_rename_oee_configs(std::string_view old_name, std::string_view new_name,
                                     std::span<quarn_core::oee::EquipmentOeeConfig> equipments,
                                     std::vector<std::size_t>* changed_at = nullptr);

// Every rename of `renames` at once, in one walk of each record: what a
// series of single renames through temporary names would give, each formula
// tokenized once. A pair whose two names are equal still stores the new name
// exactly as given. Formula failures and the notes are as above.
[[nodiscard]] quarn_core::Result<std::vector<std::string>> apply_renames_references(
    const expr::IdentRenames& renames, std::span<quarn_core::tag_table::TagDef> tags,
    std::span<quarn_core::screen::Screen> screens);
std::size_t apply_renames_alarm_rules(const expr::IdentRenames& renames,
                                      std::span<quarn_core::alarm::AlarmRule> rules,
                                      std::vector<std::size_t>* changed_at = nullptr);
std::size_t apply_renames_history_groups(const expr::IdentRenames& renames,
                                         std::span<quarn_core::history::HistoryGroup> groups,
                                         std::vector<std::size_t>* changed_at = nullptr);
std::size_t apply_renames_oee_configs(const expr::IdentRenames& renames,
                                      std::span<quarn_core::oee::EquipmentOeeConfig> equipments,
                                      std::vector<std::size_t>* changed_at = nullptr);

}  // namespace quarn_tags::refs
