/*
 * Gives one text from the first key that holds a usable string or number.
 */
#include "collect/ulto/pick.hpp"

#include "core/json/emitter.hpp"
#include "core/text/white_space.hpp"

namespace quarn_collect::ulto {

std::string pick_str(const quarn_core::json::Value& v,
                     std::initializer_list<std::string_view> keys) {
  const auto* object = v.if_object();
  if (object == nullptr) return {};
  // An unusable member does not end the search: with "vName" blank and "name" 7, the keys "vName",
  // "name" give "7".
  for (const std::string_view key : keys) {
    const auto* member = object->find(key);
    if (member == nullptr) continue;
    if (const std::string* s = member->if_string()) {
      const std::string_view trimmed = quarn_core::text::trim_white_space(*s);
      if (!trimmed.empty()) return std::string(trimmed);
    } else if (member->is_number()) {
      return quarn_core::json::to_compact(*member);
    }
  }
  return {};
}

}  // namespace quarn_collect::ulto
