#pragma once
// Key lookup of gateway replies, which name the same member several ways.

#include <initializer_list>
#include <string_view>

#include "core/json/value.hpp"

namespace quarn_collect::ulto {

// The member of the first key that exists, whatever its value (null
// included): a later key is never tried once an earlier one is there.
[[nodiscard]] inline const quarn_core::json::Value* first_present(
    const quarn_core::json::Object& o, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    if (const quarn_core::json::Value* v = o.find(key)) return v;
  }
  return nullptr;
}

}  // namespace quarn_collect::ulto
