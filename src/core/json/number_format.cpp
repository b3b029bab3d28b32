/*
 * Writes numbers as text through std::to_chars, which does not depend on the locale. For doubles,
 * shortest_digits splits the scientific form into sign, digits and exponent, and append_double
 * lays these out in plain or exponent notation. The plain-double functions take the fixed form as
 * it comes, and the format_ functions wrap their append_ partners for callers without a string to
 * extend.
 */
#include "core/json/number_format.hpp"

#include <charconv>
#include <cmath>

namespace quarn_core::json {

ShortestDigits shortest_digits(double v) noexcept {
  ShortestDigits sd;
  // Scientific form without precision is the shortest round trip: "-1.25e+02".
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    sd.negative = true;
    ++p;
  }
  std::uint8_t n = 0;
  // For -125.0 the text "-1.25e+02" gives negative, digits "125", count 3 and exponent 2. Text
  // such as "inf" would be stored as digits, hence the need for a finite value.
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') sd.digits[n++] = *p;
  sd.count = n;
  ++p;  // 'e'
  // to_chars writes a sign after the 'e' for positive exponents too, so one character is skipped
  // either way.
  const bool neg_exp = *p == '-';
  ++p;
  int e = 0;
  for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
  sd.exponent = neg_exp ? -e : e;
  return sd;
}

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // A whole number below 1e15 is exactly its integer, whose digits are the
  // shortest that read back: no search for them. Live values mostly are.
  if (std::abs(v) < 1e15 && v == std::trunc(v)) {
    // True for negative zero as well, whose sign the integer conversion would lose.
    if (v == 0.0)
      out += std::signbit(v) ? "-0.0" : "0.0";
    else {
      append_integer(out, static_cast<std::int64_t>(v));
      out += ".0";
    }
    return;
  }
  const ShortestDigits sd = shortest_digits(v);
  if (sd.negative) out += '-';
  const std::string_view d = sd.view();
  const int e = sd.exponent;
  if (e >= -5 && e <= 15) {
    // 0.00125 has digits "125" and exponent -3: "0.", two zeros, then the digits.
    if (e < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out += d;
    } else {
      // Number of digits before the point. 12.5 has "125" and exponent 1, so two go before it;
      // 1e15 has the single digit "1", filled up with 15 zeros.
      const auto whole = static_cast<std::size_t>(e) + 1;
      if (d.size() <= whole) {
        out += d;
        out.append(whole - d.size(), '0');
        out += ".0";
      } else {
        out += d.substr(0, whole);
        out += '.';
        out += d.substr(whole);
      }
    }
    return;
  }
  out += d[0];
  if (d.size() > 1) {
    out += '.';
    out += d.substr(1);
  }
  out += e < 0 ? "e-" : "e+";
  // The sign is already written, so only the magnitude follows, without the padding of to_chars:
  // "e-7", not "e-07".
  append_integer(out, static_cast<std::uint64_t>(e < 0 ? -e : e));
}

std::string format_double(double v) {
  std::string s;
  append_double(s, v);
  return s;
}

void append_plain_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The longest fixed text is that of 5e-324: "0." and 324 digits.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

std::string format_plain_double(double v) {
  std::string s;
  append_plain_double(s, v);
  return s;
}

void append_integer(std::string& out, std::uint64_t v) {
  // The longest 64-bit values, signed or unsigned, take 20 characters, so the conversion cannot
  // run out of room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_integer(std::string& out, std::int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace quarn_core::json
