#pragma once
// Which tags are bound to a channel by id: what a channel delete without
// `force` refuses over and what a forced one releases, and what its preview lists.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/tag_table/tag_def.hpp"

namespace halvane::changes {

// Whether the tag's `channel_id`, trimmed of Unicode white space, equals
// `channel_id` exactly as given.
[[nodiscard]] bool bound_to(const quarn_core::tag_table::TagDef& tag, std::string_view channel_id);

// Tags whose `channel_id`, trimmed of Unicode white space, equals `channel_id`
// exactly as given.
[[nodiscard]] std::size_t count_matching(const std::vector<quarn_core::tag_table::TagDef>& tags,
                                         std::string_view channel_id);
// The names of the tags count_matching counts, in table order, so a preview
// lists exactly what the apply counts.
[[nodiscard]] std::vector<std::string> matching_tag_names(
    const std::vector<quarn_core::tag_table::TagDef>& tags, std::string_view channel_id);

}  // namespace halvane::changes
