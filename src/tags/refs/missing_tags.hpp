#pragma once
// The tags that the screens' points name but the tag table lacks.

#include <vector>

#include "core/screen/screen.hpp"
#include "core/tag_table/tag_def.hpp"

namespace quarn_tags::refs {

// One new tag per tag name bound to a point of `screens` that is neither in
// `existing` nor produced already. Never fails. Until the extraction is
// built: no tags.
[[nodiscard]] std::vector<quarn_core::tag_table::TagDef> extract_missing_tags_from_screens(
    const std::vector<quarn_core::screen::Screen>& screens,
    const std::vector<quarn_core::tag_table::TagDef>& existing);

}  // namespace quarn_tags::refs
