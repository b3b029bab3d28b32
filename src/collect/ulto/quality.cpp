/*
 * Reduces the quality member of a sample, which may be a boolean, a number or a string, to one
 * PointQuality. Numbers and strings holding an integer share one code table, while other strings
 * are looked up in a word table. A missing member or a blank string counts as good, and what is
 * not recognised counts as bad.
 */
#include "collect/ulto/quality.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/saturating.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/white_space.hpp"

namespace quarn_collect::ulto {

namespace json = quarn_core::json;

namespace {

// The gateway's numeric codes; they do not follow the declared order.
PointQuality from_code(std::int64_t code) {
  // Codes outside the table, such as 4 or -2, end as bad.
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
  // Turns away an empty text and a lone sign, so s.front() below has a character to read.
  if (digits.empty()) return std::nullopt;
  // Also stops a second sign: "+-1" leaves "-1", which from_chars would otherwise accept as -1.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes "-" but not "+".
  const std::string_view parse = s.front() == '+' ? digits : s;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), v);
  // Digits beyond 64 bits give nothing; the caller then tries them as a word, which ends as bad.
  if (ec != std::errc() || end != parse.data() + parse.size()) return std::nullopt;
  return v;
}

// Expects a trimmed word in lower case, as the comparison is exact. "bad" needs no entry because
// unknown words give the same result.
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
  for (const auto& e : kWords)
    if (e.word == w) return e.quality;
  return PointQuality::bad;
}

}  // namespace

PointQuality parse_ulto_quality(const json::Value* quality) {
  // Only a missing member is good here; a member that is there with a JSON null ends as bad.
  if (quality == nullptr) return PointQuality::good;
  switch (quality->kind()) {
    case json::Kind::boolean:
      return quality->as_bool() ? PointQuality::good : PointQuality::bad;
    case json::Kind::u64: {
      constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      const std::uint64_t u = quality->as_u64();
      // Clamped before the cast, which would otherwise wrap: 18446744073709551615 would become -1
      // and read as not_inited instead of bad.
      return from_code(u > max ? std::numeric_limits<std::int64_t>::max()
                               : static_cast<std::int64_t>(u));
    }
    case json::Kind::i64:
      return from_code(quality->as_i64());
    case json::Kind::f64:
      // A floating-point 1.0 counts as code 1, whereas the string "1.0" is neither integer text
      // nor a known word and gives bad.
      return from_code(quarn_core::saturating_i64(quality->as_f64()));
    case json::Kind::string: {
      const std::string_view trimmed = quarn_core::text::trim_white_space(quality->as_string());
      if (trimmed.empty()) return PointQuality::good;
      const std::string lower = quarn_core::text::to_ascii_lower(trimmed);
      // Codes are tried before words: " +3 " is trimmed, read as 3 and gives device_disconnect.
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

}  // namespace quarn_collect::ulto
