#pragma once
// One version of the tag table with what a pass derives from it: the index
// by name, the names of the calculated tags and their formulas made ready,
// with the names those formulas read numbered. Built once per version of
// tags.json and shared read-only by the passes that run on it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "alarm/engine/bound_rules.hpp"
#include "core/tag_table/tag_def.hpp"
#include "history/history_store/bound_groups.hpp"
#include "history/oee_store/bound_equipment.hpp"
#include "server/runtime/calc_tags.hpp"
#include "server/runtime/collect_mode_plan.hpp"

namespace halvane::runtime {

struct TagTableView {
  std::shared_ptr<const std::vector<TagDef>> tags;  // never null
  TagIndex index;                                   // views into *tags
  CalcNames calc_names;
  quarn_tags::expr::CalcProgram calc;  // borrows *tags
  CellNames calc_cells;                // numbered as calc.names()
};

// The names the end of a pass reads from the live values, numbered for one
// table and one version of the rule, history and equipment files: the
// calculated tags with what they read first (numbered as in the table's
// view), then the rules' tags and captured tags, the history groups' tags,
// the equipment's signal tags and the screens' status tags, each as written
// and trimmed. The rules, the groups and the equipment are bound to these
// numbers, so that the engines read the pass's cells by number.
struct RecordingCells {
  std::shared_ptr<const TagTableView> table;  // never null
  std::shared_ptr<const std::vector<quarn_core::alarm::AlarmRule>> rules;
  std::shared_ptr<const std::vector<quarn_core::history::HistoryGroup>> groups;
  std::shared_ptr<const quarn_core::oee::OeeProjectConfig> oee;
  std::vector<std::string> status_tags;  // as the screens give them
  CellNames names;
  quarn_alarm::engine::BoundRules bound_rules;             // over *rules, when given
  quarn_history::history_store::BoundGroups bound_groups;  // over *groups, when given
  quarn_history::oee_store::BoundEquipment bound_oee;      // over *oee, when given
};

// The status tags of `screens`' units, in order.
[[nodiscard]] std::vector<std::string> status_tags_of(
    std::span<const quarn_core::screen::Screen> screens);

// `kept` when it was built for the same table, files and status tags of
// `screens`, else the cells of these.
[[nodiscard]] std::shared_ptr<const RecordingCells> recording_cells(
    std::shared_ptr<const RecordingCells> kept, std::shared_ptr<const TagTableView> table,
    std::shared_ptr<const std::vector<quarn_core::alarm::AlarmRule>> rules,
    std::shared_ptr<const std::vector<quarn_core::history::HistoryGroup>> groups,
    std::shared_ptr<const quarn_core::oee::OeeProjectConfig> oee,
    std::span<const quarn_core::screen::Screen> screens);

// The view of `tags`, built anew only when `tags` is not the table `kept`
// was built from.
[[nodiscard]] std::shared_ptr<const TagTableView> tag_table_view(
    std::shared_ptr<const TagTableView> kept, std::shared_ptr<const std::vector<TagDef>> tags);

}  // namespace halvane::runtime
