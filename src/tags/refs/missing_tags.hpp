#pragma once
// The tags that the screens' points name but the tag table lacks.

#include <span>
#include <vector>

#include "core/screen/screen.hpp"
#include "core/tag_table/tag_def.hpp"

namespace quarn_tags::refs {

// One new io tag per trimmed point tag that is a valid name, absent from
// `existing` (names as stored) and not produced already, in screen and point
// order (unit points, then link points); the first point naming a tag decides
// its fields. Unit status tags are not taken. Never fails.
[[nodiscard]] std::vector<quarn_core::tag_table::TagDef> extract_missing_tags_from_screens(
    std::span<const quarn_core::screen::Screen> screens,
    std::span<const quarn_core::tag_table::TagDef> existing);

}  // namespace quarn_tags::refs
