#pragma once
// The gateway's many quality notations (booleans, numbers, number texts,
// words) turned into one PointQuality.

#include "core/json/value.hpp"
#include "core/screen/point_words.hpp"

namespace quarn_collect::ulto {

using quarn_core::screen::PointQuality;

// `quality` is the sample's quality member, null when the sample has none.
// Never fails: whatever is not recognised is bad.
[[nodiscard]] PointQuality parse_ulto_quality(const quarn_core::json::Value* quality);

}  // namespace quarn_collect::ulto
