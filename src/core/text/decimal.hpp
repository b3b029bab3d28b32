#pragma once
// Decimal number texts as people and gateways write them: the grammar, and
// which end of the double range a text beyond it lies at.

#include <cstdint>
#include <expected>
#include <string_view>

namespace quarn_core::text {

enum class DecimalFault : std::uint8_t {
  malformed,  // not a decimal number text
  overflow,   // beyond the largest finite double
};

// The whole text as a decimal number: an optional "+" or "-"; digits with at
// most one ".", at least one digit in all (".5" and "5." included); then
// optionally "e" or "E", an optional sign and at least one digit. Nothing else:
// no spaces, separators, hexadecimal or words for infinity. The value is the
// nearest double; one too small to represent reads as a zero of its sign.
[[nodiscard]] std::expected<double, DecimalFault> read_decimal(std::string_view text) noexcept;

}  // namespace quarn_core::text
