#pragma once
// The lenient argument readers every tool branch shares: an argument is absent
// when the arguments are not an object, when the key is missing, or when its
// value is of another JSON type than the reader takes. And the two ways a
// failure is written into a tool's message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/record/decode_error.hpp"

namespace halvane::mcp_api {

// The member under `key`, whatever its type.
[[nodiscard]] const quarn_core::json::Value* arg_value(const quarn_core::json::Value& args,
                                                       std::string_view key);

// A JSON string.
[[nodiscard]] std::optional<std::string> arg_text(const quarn_core::json::Value& args,
                                                  std::string_view key);
// A JSON string with Unicode white space trimmed from both ends.
[[nodiscard]] std::optional<std::string> arg_trimmed(const quarn_core::json::Value& args,
                                                     std::string_view key);

// Only JSON true or false.
[[nodiscard]] std::optional<bool> arg_bool(const quarn_core::json::Value& args,
                                           std::string_view key);
// For a switch that defaults to on: anything but JSON false is true.
[[nodiscard]] bool arg_unless_false(const quarn_core::json::Value& args, std::string_view key);

// A JSON integer of zero or more; -1, 2.5, 1e2 and 2.0 are absent.
[[nodiscard]] std::optional<std::uint64_t> arg_count(const quarn_core::json::Value& args,
                                                     std::string_view key);
// A JSON integer that fits a signed 64-bit millisecond time.
[[nodiscard]] std::optional<std::int64_t> arg_time_ms(const quarn_core::json::Value& args,
                                                      std::string_view key);
// Any JSON number, as a double.
[[nodiscard]] std::optional<double> arg_number(const quarn_core::json::Value& args,
                                               std::string_view key);
// The string elements of an array, trimmed; blanks and other elements dropped.
// Empty when absent.
[[nodiscard]] std::vector<std::string> arg_names(const quarn_core::json::Value& args,
                                                 std::string_view key);

// A failed store, loader or service call in a message: its text and every
// cause, outermost first, each after ": ".
[[nodiscard]] std::string long_error(const quarn_core::Error& error);
// A record that could not be read from an argument: the reader's message
// alone, without path or position ("missing field `id`").
[[nodiscard]] std::string reader_message(const quarn_core::record::RecordDecodeError& error);

}  // namespace halvane::mcp_api
