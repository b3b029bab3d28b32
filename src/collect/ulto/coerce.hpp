#pragma once
// The value of one gateway sample as a PointValue.

#include <optional>

#include "core/json/value.hpp"
#include "core/screen/point_value.hpp"

namespace quarn_collect::ulto {

// null and blank texts give no value. Texts are trimmed, then read as
// true/false (ASCII case ignored) or as a finite decimal number, else kept as
// text; lists and objects become their compact JSON text.
[[nodiscard]] std::optional<quarn_core::screen::PointValue> coerce_ulto_value(
    const quarn_core::json::Value& v);

}  // namespace quarn_collect::ulto
