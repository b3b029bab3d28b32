/*
 * Maps a JSON value to a point value by its kind, with strings taking a further path that tries
 * blank, boolean and number before settling for text.
 */
#include "collect/ulto/coerce.hpp"

#include <cmath>
#include <string_view>

#include "collect/ulto/decimal.hpp"
#include "core/json/emitter.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/white_space.hpp"

namespace quarn_collect::ulto {

namespace json = quarn_core::json;
using quarn_core::screen::PointValue;

namespace {

// The order decides the type: " TRUE " gives true, "12.50" gives the number 12.5, and "NaN" stays
// a text because it is not finite.
std::optional<PointValue> from_text(std::string_view raw) {
  const std::string_view text = quarn_core::text::trim_white_space(raw);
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
      // The three number kinds share one conversion, so an integer sample does not keep its
      // integer type.
      return PointValue(v.to_double());
    case json::Kind::string:
      return from_text(v.as_string());
    case json::Kind::array:
    case json::Kind::object:
      break;
  }
  // Reached by lists and objects only, as the other cases return.
  return PointValue(json::to_compact(v));
}

}  // namespace quarn_collect::ulto
