#pragma once
// How a value met in the input is named in decoding messages ("invalid type:
// {found}, expected {wanted}"): "null", "boolean `true`", "integer `-1`",
// "floating point `2.0`", "string \"a\\tb\"", "sequence", "map".

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace quarn_core::json {

inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";

[[nodiscard]] std::string found_boolean(bool b);
[[nodiscard]] std::string found_integer(std::uint64_t n);
[[nodiscard]] std::string found_integer(std::int64_t n);
// The double in the written double form.
[[nodiscard]] std::string found_float(double d);
// The text in double quotes with JSON escaping; invalid UTF-8 is shown with
// each bad sequence replaced by U+FFFD.
[[nodiscard]] std::string found_string(std::string_view s);
[[nodiscard]] std::string found_number(const Number& n);

[[nodiscard]] std::string describe(const Value& v);
[[nodiscard]] std::string describe(const Scalar& s);

}  // namespace quarn_core::json
