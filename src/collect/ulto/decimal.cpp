/*
 * Reads a text as a double by matching the special words itself and leaving the rest to the core
 * reader, whose overflow fault becomes an infinity.
 */
#include "collect/ulto/decimal.hpp"

#include <limits>

#include "core/text/ascii_case.hpp"
#include "core/text/decimal.hpp"

namespace quarn_collect::ulto {

using quarn_core::text::ascii_iequals;

std::optional<double> parse_decimal(std::string_view text) noexcept {
  // The sign is cut from this copy only, for the word comparisons; the core reader gets the full
  // text, sign included.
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
  // The sign has no effect here: "-nan" gives the same value as "nan".
  if (ascii_iequals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  const auto value = quarn_core::text::read_decimal(text);
  if (value) return *value;
  if (value.error() == quarn_core::text::DecimalFault::overflow) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

}  // namespace quarn_collect::ulto
