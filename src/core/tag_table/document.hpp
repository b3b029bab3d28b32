#pragma once
// The text of the tag file `tags.json`: the tags in the order given.

#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/tag_table/tag_def.hpp"

namespace quarn_core::tag_table {

// Refused when `scale` or `offset` of a tag is not finite ("[3].scale is not a
// finite number"); absent limits, set point, decimals and initial value are
// left out, a null initial value is written null.
[[nodiscard]] Result<std::string> tags_document(const std::vector<TagDef>& tags);

}  // namespace quarn_core::tag_table
