#include "tags/refs/missing_tags.hpp"

namespace quarn_tags::refs {

std::vector<quarn_core::tag_table::TagDef> extract_missing_tags_from_screens(
    const std::vector<quarn_core::screen::Screen>& /*screens*/,
    const std::vector<quarn_core::tag_table::TagDef>& /*existing*/) {
  return {};
}

}  // namespace quarn_tags::refs
