#pragma once
// The formula check every tag change runs before saving a table: the table's
// calculated tags together with the system tags, which formulas may name.

#include <string>
#include <vector>

#include "core/tag_table/tag_def.hpp"

namespace halvane::runtime {
struct CollectRuntime;
}

namespace halvane::changes {

// The messages of validate_calc_tags over `tags` followed by the system tag
// definitions in force; empty when every calculated tag is sound.
[[nodiscard]] std::vector<std::string> check_calc_tags(
    runtime::CollectRuntime& runtime, const std::vector<quarn_core::tag_table::TagDef>& tags);

}  // namespace halvane::changes
