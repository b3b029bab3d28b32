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

bool equals_ascii_nocase(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (quarn_core::text::to_ascii_lower(text[i]) != lower_word[i]) return false;
  }
  return true;
}

std::optional<PointValue> from_text(std::string_view raw) {
  const std::string_view text = quarn_core::text::trim_white_space(raw);
  if (text.empty()) return std::nullopt;
  if (equals_ascii_nocase(text, "true")) return PointValue(true);
  if (equals_ascii_nocase(text, "false")) return PointValue(false);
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
      return PointValue(v.to_double());
    case json::Kind::string:
      return from_text(v.as_string());
    case json::Kind::array:
    case json::Kind::object:
      break;
  }
  return PointValue(json::to_compact(v));
}

}  // namespace quarn_collect::ulto
