#pragma once
// One version of the tag table with what a pass derives from it: the index
// by name, the names of the calculated tags and their formulas made ready,
// with the names those formulas read numbered. Built once per version of
// tags.json and shared read-only by the passes that run on it.

#include <memory>
#include <vector>

#include "core/tag_table/tag_def.hpp"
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

// The view of `tags`, built anew only when `tags` is not the table `kept`
// was built from.
[[nodiscard]] std::shared_ptr<const TagTableView> tag_table_view(
    std::shared_ptr<const TagTableView> kept, std::shared_ptr<const std::vector<TagDef>> tags);

}  // namespace halvane::runtime
