#pragma once
// Number texts as the gateway sends them inside strings.

#include <optional>
#include <string_view>

namespace quarn_collect::ulto {

// The whole text as a decimal floating-point number: an optional sign, then
// digits with an optional fraction and exponent (".5" and "5." included), or
// "inf", "infinity", "nan" in any case. An exponent beyond the double range
// gives an infinity (or zero when far below). Nothing for any other text.
[[nodiscard]] std::optional<double> parse_decimal(std::string_view text) noexcept;

}  // namespace quarn_collect::ulto
