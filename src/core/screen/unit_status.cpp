/*
 * Turns a live value into a run-state word for a unit. The value's form decides one or two text
 * keys, which are then looked up in the status map; with an empty map the word follows from the
 * value itself.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/number_format.hpp"
#include "core/screen/device_status.hpp"
#include "core/screen/unit.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/white_space.hpp"

namespace quarn_core::screen {

namespace {

// The text a number is looked up by in a status map: whole numbers below
// 10^15 as integers (so -0 is "0"), any other number in plain shortest digits.
std::string_view number_key(double d, std::array<char, 24>& buf, std::string& long_form) {
  // 42.0 gives "42", while 0.5 and 1e15 go to the long form. The bound also keeps the cast in
  // range and the digits within the buffer.
  if (std::trunc(d) == d && std::fabs(d) < 1e15) {
    const auto n = static_cast<std::int64_t>(d);
    const char* end = std::to_chars(buf.data(), buf.data() + buf.size(), n).ptr;
    return {buf.data(), static_cast<std::size_t>(end - buf.data())};
  }
  long_form = json::format_plain_double(d);
  return long_form;
}

std::optional<std::string> word_of_text(std::string_view raw) {
  const std::string_view t = text::trim(raw);
  if (t.empty()) return std::nullopt;
  std::string lower = text::to_ascii_lower(t);
  if (device_status_of(lower)) return lower;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Unit::status_from_value(const PointValue& v) const {
  // The value's key forms, tried against the map in this order.
  std::array<std::string_view, 2> keys{};
  // The digit buffer and the long form are declared outside the switch because the keys are views
  // into them and are still read in the loop below.
  std::size_t key_count = 0;
  std::array<char, 24> digits{};
  std::string long_form;

  switch (v.form()) {
    case PointValue::Form::Null:
      return std::nullopt;
    case PointValue::Form::Bool:
      if (status_map.empty())
        return std::string(status_word(v.as_bool() ? DeviceStatus::run : DeviceStatus::stop));
      // With both "1" and "true" in the map, a true value takes the entry of "true", although "1"
      // sorts first.
      keys = v.as_bool() ? std::array<std::string_view, 2>{"true", "1"}
                         : std::array<std::string_view, 2>{"false", "0"};
      key_count = 2;
      break;
    case PointValue::Form::Number: {
      const double d = v.as_number();
      if (!std::isfinite(d)) return std::nullopt;
      if (status_map.empty())
        return std::string(status_word(d == 0 ? DeviceStatus::stop : DeviceStatus::run));
      keys[0] = number_key(d, digits, long_form);
      key_count = 1;
      break;
    }
    case PointValue::Form::Text:
      if (status_map.empty()) return word_of_text(v.as_text());
      keys[0] = text::trim(v.as_text());
      key_count = 1;
      break;
  }

  // Key forms are the outer loop, so their order outranks the map's. Where two map keys are equal
  // once trimmed, such as " 1" and "1", the first in byte order wins.
  for (std::size_t i = 0; i < key_count; ++i) {
    for (const auto& [key, word] : status_map) {
      if (text::trim(key) == keys[i]) return std::string(text::trim(word));
    }
  }
  return std::nullopt;
}

}  // namespace quarn_core::screen
