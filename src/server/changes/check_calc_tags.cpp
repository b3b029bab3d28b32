/*
 * Copies the caller's tags and the system tags into one list and has the formula validator judge
 * them together.
 */
#include "server/changes/check_calc_tags.hpp"

#include <utility>

#include "server/runtime/calc_tags.hpp"
#include "tags/expr/calc_tags.hpp"

namespace halvane::changes {

std::vector<std::string> check_calc_tags(runtime::CollectRuntime& runtime,
                                         const std::vector<quarn_core::tag_table::TagDef>& tags) {
  auto system = runtime::system_tags(runtime).tags;
  std::vector<quarn_core::tag_table::TagDef> all;
  all.reserve(tags.size() + system.size());
  all.insert(all.end(), tags.begin(), tags.end());
  // `system` is a local vector, so its elements can be moved out; the caller's `tags` are copied.
  all.insert(all.end(), std::make_move_iterator(system.begin()),
             std::make_move_iterator(system.end()));
  return quarn_tags::expr::validate_calc_tags(all);
}

}  // namespace halvane::changes
