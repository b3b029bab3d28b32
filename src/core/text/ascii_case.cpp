/*
 * Copies the text, then lowers it in place, so its length stays the same.
 */
#include "core/text/ascii_case.hpp"

namespace quarn_core::text {

std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_ascii_lower(c);
  return out;
}

}  // namespace quarn_core::text
