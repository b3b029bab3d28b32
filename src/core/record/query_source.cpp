/*
 * Turns the text of a query value into an integer or a double. Integer parsing reports a fault,
 * which read_integer words through int_message before it narrows the magnitude; float parsing
 * checks the grammar by hand, then leaves the conversion to std::from_chars.
 */
#include "core/record/query_source.hpp"

#include <charconv>
#include <system_error>

namespace quarn_core::record::query_text {

ParsedInt parse_int(std::string_view s, bool is_signed, std::uint64_t max,
                    std::uint64_t min_magnitude) noexcept {
  ParsedInt out;
  if (s.empty()) {
    out.fault = IntFault::empty;
    return out;
  }
  // For an unsigned target "-" is not consumed here, so "-5" fails in the loop as an invalid
  // digit, not as too small.
  if (s.front() == '+' || (is_signed && s.front() == '-')) {
    out.negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) {
      out.fault = IntFault::invalid_digit;
      return out;
    }
  }
  const std::uint64_t limit = out.negative ? min_magnitude : max;
  for (const char c : s) {
    if (c < '0' || c > '9') {
      out.fault = IntFault::invalid_digit;
      return out;
    }
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so magnitude never wraps: with limit 127 and magnitude 12, digit
    // 7 gives 120 / 10 = 12 and passes, digit 8 gives 119 / 10 = 11 and is too large.
    if (out.magnitude > (limit - d) / 10) {
      out.fault = out.negative ? IntFault::too_small : IntFault::too_large;
      return out;
    }
    out.magnitude = out.magnitude * 10 + d;
  }
  return out;
}

std::string_view int_message(IntFault f) noexcept {
  switch (f) {
    case IntFault::empty:
      return "cannot parse integer from empty string";
    case IntFault::invalid_digit:
      return "invalid digit found in string";
    case IntFault::too_large:
      return "number too large to fit in target type";
    case IntFault::too_small:
      return "number too small to fit in target type";
    case IntFault::none:
      break;
  }
  return {};
}

std::optional<double> parse_f64(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  // Advances i past a run of digits and returns its length, possibly 0.
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t number_at = s[0] == '+' ? 1 : 0;  // from_chars takes no "+"
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not. This also
  // stops "inf" and "nan", which from_chars would accept.
  if (mantissa == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double d = 0;
  const auto r = std::from_chars(s.data() + number_at, s.data() + s.size(), d);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return d;
}

}  // namespace quarn_core::record::query_text
