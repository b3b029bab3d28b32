/*
 * Words a list of accepted names for a decoding message, choosing the phrasing by how many there
 * are.
 */
#include "core/expected_list.hpp"

namespace quarn_core {

std::string expected_list(std::span<const std::string_view> items) {
  std::string out;
  auto quoted = [&out](std::string_view s) {
    out += '`';
    out += s;
    out += '`';
  };
  // Without this case an empty list would reach the last branch and give "one of " with nothing
  // after it.
  if (items.empty()) return "there are no fields";
  if (items.size() == 1) {
    quoted(items[0]);
  } else if (items.size() == 2) {
    quoted(items[0]);
    out += " or ";
    quoted(items[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      quoted(items[i]);
    }
  }
  return out;
}

}  // namespace quarn_core
