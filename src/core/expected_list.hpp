#pragma once
// The "expected …" clause of decoding messages: "`a`" for one entry,
// "`a` or `b`" for two, "one of `a`, `b`, `c`" for three or more.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace quarn_core {

[[nodiscard]] std::string expected_list(std::span<const std::string_view> items);
[[nodiscard]] inline std::string expected_list(std::initializer_list<std::string_view> items) {
  return expected_list(std::span<const std::string_view>(items.begin(), items.size()));
}

}  // namespace quarn_core
