#pragma once
// The short lines a push preview makes from the `changes` list of the
// receiving side's precheck reply, read as generic JSON since the peer may be
// another version: "画面 3→5".

#include <string>
#include <vector>

#include "core/json/value.hpp"

namespace halvane::backup {

// One line per element that is an object whose `before` and `after` differ,
// or are equal while `added` or `removed` is a non-empty array; a missing
// count is null. Equality is JSON equality with non-negative integers,
// negative integers and fractions as three kinds (3 and 3.0 differ). The
// label is `label` when a string, else empty; counts as compact JSON.
[[nodiscard]] std::vector<std::string> change_lines(const quarn_core::json::Value& changes);

}  // namespace halvane::backup
