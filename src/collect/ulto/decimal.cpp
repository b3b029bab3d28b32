#include "collect/ulto/decimal.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/text/ascii_case.hpp"

namespace quarn_collect::ulto {

using quarn_core::text::ascii_iequals;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_decimal(std::string_view text) noexcept {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (ascii_iequals(s, "inf") || ascii_iequals(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // digits [. digits] [e [sign] digits], with at least one mantissa digit.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  std::size_t significant_int = 0;  // integer digits from the first non-zero one
  std::size_t fraction_zeros = 0;   // zeros before the first non-zero digit of a fraction
  bool nonzero_seen = false;
  while (i < s.size() && is_digit(s[i])) {
    nonzero_seen = nonzero_seen || s[i] != '0';
    if (nonzero_seen) ++significant_int;
    ++mantissa_digits;
    ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      if (!nonzero_seen && s[i] == '0') ++fraction_zeros;
      nonzero_seen = nonzero_seen || s[i] != '0';
      ++mantissa_digits;
      ++i;
    }
  }
  if (mantissa_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    if (i >= s.size() || !is_digit(s[i])) return std::nullopt;
    while (i < s.size() && is_digit(s[i])) {
      if (exponent < 1'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Decimal magnitude of the first significant digit decides which end.
    const long long magnitude = significant_int > 0
                                    ? static_cast<long long>(significant_int) + exponent
                                    : exponent - static_cast<long long>(fraction_zeros);
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace quarn_collect::ulto
