#pragma once
// Number texts. Doubles are written with the shortest digits that read back
// to the same double; the digits and their decimal exponent are available on
// their own for callers that lay them out differently.

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn_core::json {

// A finite double as d1.d2d3...dn x 10^exponent, d1 != 0 unless the value is 0.
struct ShortestDigits {
  char digits[17] = {'0'};  // at most 17 significant digits
  std::uint8_t count = 1;
  int exponent = 0;
  bool negative = false;

  [[nodiscard]] std::string_view view() const noexcept { return {digits, count}; }
};

// The shortest round-trip digits of a finite double (zero gives "0", exponent 0).
[[nodiscard]] ShortestDigits shortest_digits(double v) noexcept;

// The written double form: decimal exponent -5..15 in plain notation with a
// fraction ("1920.0", "0.00001", "1000000000000000.0"); otherwise one digit,
// "." and the remaining digits if any, "e+" or "e-" and the exponent ("1e+16",
// "2.5e-7", "5e-324"). Zero is "0.0", negative zero "-0.0", non-finite "null".
void append_double(std::string& out, double v);
[[nodiscard]] std::string format_double(double v);

// The shortest digits in fixed notation, never with an exponent and without a
// fraction for whole values: "120", "0.35", "100000000000000000000". Negative
// zero gives "-0"; non-finite values give "null".
void append_plain_double(std::string& out, double v);
[[nodiscard]] std::string format_plain_double(double v);

void append_integer(std::string& out, std::uint64_t v);
void append_integer(std::string& out, std::int64_t v);

}  // namespace quarn_core::json
