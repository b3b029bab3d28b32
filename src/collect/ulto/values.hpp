#pragma once
// The members of gateway replies read as values: key lookup over the many
// spellings, texts, number texts, qualities and sample values. Pure.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/screen/point_value.hpp"
#include "core/screen/point_words.hpp"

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

// For each key in order: a string with non-blank trimmed text gives that text,
// a number gives its JSON number text; anything else moves on. Empty when the
// value is no object or no key gives a result.
[[nodiscard]] std::string pick_str(const quarn_core::json::Value& v,
                                   std::initializer_list<std::string_view> keys);

// The whole text as a decimal floating-point number: an optional sign, then
// digits with an optional fraction and exponent (".5" and "5." included), or
// "inf", "infinity", "nan" in any case. An exponent beyond the double range
// gives an infinity (or zero when far below). Nothing for any other text.
[[nodiscard]] std::optional<double> parse_decimal(std::string_view text) noexcept;

using quarn_core::screen::PointQuality;

// The gateway's many quality notations (booleans, numbers, number texts,
// words) turned into one PointQuality. `quality` is the sample's quality
// member, null when the sample has none. Never fails: whatever is not
// recognised is bad.
[[nodiscard]] PointQuality parse_ulto_quality(const quarn_core::json::Value* quality);

// null and blank texts give no value. Texts are trimmed, then read as
// true/false (ASCII case ignored) or as a finite decimal number, else kept as
// text; lists and objects become their compact JSON text.
[[nodiscard]] std::optional<quarn_core::screen::PointValue> coerce_ulto_value(
    const quarn_core::json::Value& v);

}  // namespace quarn_collect::ulto
