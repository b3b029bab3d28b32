#pragma once
// The cap on the text a tool result may carry back to its caller.

#include <cstddef>
#include <string_view>

#include "core/json/value.hpp"

namespace quarn_plugins::host {

inline constexpr std::size_t kToolTextBudget = 1'048'576;
// Follows the text cut at the budget, and replaces every later text.
inline constexpr std::string_view kToolTextCutMarker = "\n…（插件返回超过 1 MB，后面已截断）";

// The `text` members of `content` elements share the budget in order: the
// text that passes it is cut at the last character boundary that fits and
// the marker appended; every later non-empty text becomes the marker alone.
// Everything else of the result stays as it is.
[[nodiscard]] quarn_core::json::Value cap_output(quarn_core::json::Value result);

}  // namespace quarn_plugins::host
