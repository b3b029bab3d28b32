/*
 * Turns a buffered Content value into a found-value phrase by its kind, passing scalar values to
 * the shared JSON wording helpers.
 */
#include <string>

#include "core/json/describe.hpp"
#include "core/record/tree_source.hpp"

namespace quarn_core::record {

std::string describe(const Content& c) {
  switch (c.kind()) {
    case json::Kind::null:
      return std::string(json::kFoundNull);
    case json::Kind::boolean:
      return json::found_boolean(c.as_bool());
    case json::Kind::u64:
      return json::found_integer(c.as_u64());
    case json::Kind::i64:
      return json::found_integer(c.as_i64());
    case json::Kind::f64:
      return json::found_float(c.as_f64());
    case json::Kind::string:
      return json::found_string(c.as_string());
    // Arrays and objects get a fixed phrase, so their size and elements never matter.
    case json::Kind::array:
      return std::string(json::kFoundSequence);
    case json::Kind::object:
      return std::string(json::kFoundMap);
  }
  // Reached only for a kind outside the cases above; without it the function could end without
  // returning.
  return std::string(json::kFoundNull);
}

}  // namespace quarn_core::record
