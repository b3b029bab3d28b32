/*
 * Lets tests read JSON without checking each step: a failed parse or an absent member turns into a
 * null value, so the assertion that follows fails instead of crashing.
 */
#include "support/text_cases.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "core/json/reader.hpp"

namespace halvane_test {

quarn_core::json::Value parsed(std::string_view text) {
  auto v = quarn_core::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : quarn_core::json::Value();
}

const quarn_core::json::Value& at(const quarn_core::json::Value& v, std::string_view key) {
  // Static, so the returned reference stays valid; a found member instead lives only as long as
  // `v`.
  static const quarn_core::json::Value kNull;
  const quarn_core::json::Value* found = v.is_object() ? v.as_object().find(key) : nullptr;
  return found ? *found : kNull;
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace halvane_test
