/*
 * Counts the tags bound to one channel; only the tag's channel id is trimmed, so `channel_id` must
 * come without surrounding white space.
 */
#include "server/mcp_plan/bound_tags.hpp"

#include <algorithm>

#include "core/text/white_space.hpp"

namespace halvane::mcp_plan {

std::size_t count_matching(const std::vector<quarn_core::tag_table::TagDef>& tags,
                           std::string_view channel_id) {
  return static_cast<std::size_t>(std::count_if(tags.begin(), tags.end(), [&](const auto& tag) {
    return quarn_core::text::trim(tag.channel_id) == channel_id;
  }));
}

}  // namespace halvane::mcp_plan
