#pragma once
// First usable text among several keys of a gateway reply object.

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace quarn_collect::ulto {

// For each key in order: a string with non-blank trimmed text gives that text,
// a number gives its JSON number text; anything else moves on. Empty when the
// value is no object or no key gives a result.
[[nodiscard]] std::string pick_str(const quarn_core::json::Value& v,
                                   std::initializer_list<std::string_view> keys);

}  // namespace quarn_collect::ulto
