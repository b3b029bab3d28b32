/*
 * Reads the gateway's loosely typed JSON members as strings, numbers, qualities and point values.
 * parse_decimal expects text its callers have already trimmed, and serves both the value
 * conversion here and the timestamp code. Quality numbers and integer texts meet in from_code,
 * other quality words in from_word. The functions keep no state and report unusable input through
 * their result: an empty string, no value or a bad quality.
 */
#include "collect/ulto/values.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/emitter.hpp"
#include "core/saturating.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/decimal.hpp"
#include "core/text/white_space.hpp"

namespace quarn_collect::ulto {

namespace json = quarn_core::json;
using quarn_core::screen::PointValue;
using quarn_core::text::ascii_iequals;

std::string pick_str(const quarn_core::json::Value& v,
                     std::initializer_list<std::string_view> keys) {
  const auto* object = v.if_object();
  if (object == nullptr) return {};
  // A key that is present but blank, or of another kind such as a boolean, does not end the
  // search: {"vName":" ","name":7} gives "7".
  for (const std::string_view key : keys) {
    const auto* member = object->find(key);
    if (member == nullptr) continue;
    if (const std::string* s = member->if_string()) {
      const std::string_view trimmed = quarn_core::text::trim_white_space(*s);
      if (!trimmed.empty()) return std::string(trimmed);
    } else if (member->is_number()) {
      return quarn_core::json::to_compact(*member);
    }
  }
  return {};
}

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

  // The full text goes in, sign included; the sign noted above matters only for infinity and
  // overflow, so "-1e999" gives negative infinity. Callers that need a finite number have to check
  // for it.
  const auto value = quarn_core::text::read_decimal(text);
  if (value) return *value;
  if (value.error() == quarn_core::text::DecimalFault::overflow) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

namespace {

// The gateway's numeric codes; they do not follow the declared order.
PointQuality from_code(std::int64_t code) {
  switch (code) {
    case -1:
      return PointQuality::not_inited;
    case 0:
      return PointQuality::good;
    case 1:
      return PointQuality::not_exist;
    case 2:
      return PointQuality::not_format;
    case 3:
      return PointQuality::device_disconnect;
    default:
      return PointQuality::bad;
  }
}

// Digits with at most one leading sign, fitting 64 signed bits.
std::optional<std::int64_t> integer_text(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Only one sign was removed, so "+-5" fails the digit test below. This check also guarantees
  // that s.front() has a character to read.
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes "-" but not "+".
  const std::string_view parse = s.front() == '+' ? digits : s;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), v);
  // A number too long for 64 bits gives nothing; the caller then tries it as a word, finds no
  // match and ends at bad.
  if (ec != std::errc() || end != parse.data() + parse.size()) return std::nullopt;
  return v;
}

PointQuality from_word(std::string_view w) {
  struct Entry {
    std::string_view word;
    PointQuality quality;
  };
  static constexpr Entry kWords[] = {
      {"ok", PointQuality::good},
      {"good", PointQuality::good},
      {"uncertain", PointQuality::uncertain},
      {"notexist", PointQuality::not_exist},
      {"not_exist", PointQuality::not_exist},
      {"notinited", PointQuality::not_inited},
      {"not_inited", PointQuality::not_inited},
      {"notformat", PointQuality::not_format},
      {"not_format", PointQuality::not_format},
      {"bad_format", PointQuality::not_format},
      {"offline", PointQuality::device_disconnect},
      {"disconnected", PointQuality::device_disconnect},
      {"devicedisconnect", PointQuality::device_disconnect},
      {"device_disconnect", PointQuality::device_disconnect},
  };
  // The match is exact, so the caller has to pass trimmed lowercase text: "NotExist" must arrive
  // as "notexist".
  for (const auto& e : kWords)
    if (e.word == w) return e.quality;
  return PointQuality::bad;
}

}  // namespace

PointQuality parse_ulto_quality(const json::Value* quality) {
  // No member at all means good, whereas a JSON null reaches the end of the function and is bad.
  if (quality == nullptr) return PointQuality::good;
  switch (quality->kind()) {
    case json::Kind::boolean:
      return quality->as_bool() ? PointQuality::good : PointQuality::bad;
    case json::Kind::u64: {
      constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      const std::uint64_t u = quality->as_u64();
      // Clamping keeps a huge unsigned code from turning negative: 18446744073709551615 would cast
      // to -1 and read as not_inited, but clamped it falls to bad.
      return from_code(u > max ? std::numeric_limits<std::int64_t>::max()
                               : static_cast<std::int64_t>(u));
    }
    case json::Kind::i64:
      return from_code(quality->as_i64());
    case json::Kind::f64:
      return from_code(quarn_core::saturating_i64(quality->as_f64()));
    case json::Kind::string: {
      const std::string_view trimmed = quarn_core::text::trim_white_space(quality->as_string());
      if (trimmed.empty()) return PointQuality::good;
      const std::string lower = quarn_core::text::to_ascii_lower(trimmed);
      // Integer texts take the same table as numbers, so "-1" gives not_inited. "1.5" is no
      // integer text, goes on as a word and ends at bad.
      if (const auto code = integer_text(lower)) return from_code(*code);
      return from_word(lower);
    }
    case json::Kind::null:
    case json::Kind::array:
    case json::Kind::object:
      break;
  }
  return PointQuality::bad;
}

namespace {

std::optional<PointValue> from_text(std::string_view raw) {
  const std::string_view text = quarn_core::text::trim_white_space(raw);
  // Blank text is no value rather than an empty text, so a good sample holding it counts as one
  // without a value in the read steps.
  if (text.empty()) return std::nullopt;
  if (quarn_core::text::ascii_iequals(text, "true")) return PointValue(true);
  if (quarn_core::text::ascii_iequals(text, "false")) return PointValue(false);
  // "inf", "NaN" and overflowing exponents read as numbers but stay texts.
  if (const auto n = parse_decimal(text); n && std::isfinite(*n)) return PointValue(*n);
  return PointValue(text);
}

}  // namespace

std::optional<PointValue> coerce_ulto_value(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null:
      return std::nullopt;
    case json::Kind::boolean:
      return PointValue(v.as_bool());
    case json::Kind::u64:
    case json::Kind::i64:
    case json::Kind::f64:
      // Integers become doubles too, so those beyond 2^53 may be rounded.
      return PointValue(v.to_double());
    case json::Kind::string:
      return from_text(v.as_string());
    case json::Kind::array:
    case json::Kind::object:
      break;
  }
  // Arrays and objects are kept as compact JSON text, so the sample still has a value.
  return PointValue(json::to_compact(v));
}

}  // namespace quarn_collect::ulto
