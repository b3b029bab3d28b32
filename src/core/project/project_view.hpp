#pragma once
// Everything of a project that may name a tag, as one record: the tag table,
// the screens, the alarm rules, the history groups, the equipment-statistics
// configuration and the system tags the engine keeps. The references, the
// renames, the import and the formula checks read it. It is built once and
// then only read, so it is handed on as `std::shared_ptr<const ProjectView>`
// and may be shared by readers on several threads.

#include <vector>

#include "core/alarm/rule.hpp"
#include "core/history/group.hpp"
#include "core/oee/config.hpp"
#include "core/screen/screen.hpp"
#include "core/tag_table/tag_def.hpp"

namespace quarn_core::project {

struct ProjectView {
  std::vector<tag_table::TagDef> tags{};  // the table, in file order
  std::vector<screen::Screen> screens{};
  std::vector<alarm::AlarmRule> rules{};
  std::vector<history::HistoryGroup> groups{};
  oee::OeeProjectConfig oee{};                   // its equipments name tags
  std::vector<tag_table::TagDef> system_tags{};  // formulas may name them; never in the table
  // False when the file did not load and the member above is its stand-in
  // (no groups, the default configuration): a change must not write it back.
  bool groups_loaded = true;
  bool oee_loaded = true;
};

}  // namespace quarn_core::project
