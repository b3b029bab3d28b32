#pragma once
// Small helpers shared by the component tests: a JSON text parsed into the
// core's value, a member read, and a piece of text repeated.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace halvane_test {

// The value `text` holds; a text that does not parse fails the test and gives null.
quarn_core::json::Value parsed(std::string_view text);

// The member `key` of `v`, or null when `v` is no object or has no such member.
const quarn_core::json::Value& at(const quarn_core::json::Value& v, std::string_view key);

// `piece` written `n` times.
std::string repeat(std::string_view piece, std::size_t n);

}  // namespace halvane_test
