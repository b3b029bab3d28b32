#include "core/text/decimal.hpp"

#include <charconv>
#include <system_error>

namespace quarn_core::text {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::expected<double, DecimalFault> read_decimal(std::string_view text) noexcept {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);  // from_chars takes no "+", and "-" is put back below
  }

  // Alongside the grammar: the decimal order of the first significant digit,
  // which tells overflow from underflow when from_chars reports either.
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
  if (mantissa_digits == 0) return std::unexpected(DecimalFault::malformed);
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    if (i >= s.size() || !is_digit(s[i])) return std::unexpected(DecimalFault::malformed);
    while (i < s.size() && is_digit(s[i])) {
      if (exponent < 1'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::unexpected(DecimalFault::malformed);

  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    const long long magnitude = significant_int > 0
                                    ? static_cast<long long>(significant_int) + exponent
                                    : exponent - static_cast<long long>(fraction_zeros);
    if (magnitude > 0) return std::unexpected(DecimalFault::overflow);
    value = 0.0;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::unexpected(DecimalFault::malformed);
  }
  return negative ? -value : value;
}

}  // namespace quarn_core::text
