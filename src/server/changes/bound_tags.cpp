/*
 * Finds the tags that name a given channel, with bound_to as the one test behind both the count
 * and the name list.
 */
#include "server/changes/bound_tags.hpp"

#include <algorithm>

#include "core/text/white_space.hpp"

namespace halvane::changes {

bool bound_to(const quarn_core::tag_table::TagDef& tag, std::string_view channel_id) {
  // Only the tag's side is trimmed: a stored " ch1 " matches "ch1", but a caller passing " ch1 "
  // matches nothing.
  return quarn_core::text::trim(tag.channel_id) == channel_id;
}

std::size_t count_matching(const std::vector<quarn_core::tag_table::TagDef>& tags,
                           std::string_view channel_id) {
  return static_cast<std::size_t>(std::count_if(
      tags.begin(), tags.end(), [&](const auto& tag) { return bound_to(tag, channel_id); }));
}

std::vector<std::string> matching_tag_names(const std::vector<quarn_core::tag_table::TagDef>& tags,
                                            std::string_view channel_id) {
  std::vector<std::string> names;
  for (const auto& tag : tags) {
    if (bound_to(tag, channel_id)) names.push_back(tag.name);
  }
  return names;
}

}  // namespace halvane::changes
