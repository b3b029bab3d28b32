#pragma once
// Table rows for a record read by the text reader and, from the parsed input,
// the value reader: either both give the base record changed by `set`, or
// both fail.

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>

#include "record_fixtures.hpp"

namespace record_rows {

template <class R>
struct Row {
  std::string in;
  std::function<void(R&)> set;  // empty: the read fails
  // The text reader's failure as "D: …" (data) or "S: …" (syntax).
  std::string error = {};
  // The value reader's, when it is not the same message without position;
  // "ok" where parsing has already dropped the fault (a repeated key).
  std::string value_error = {};
};

inline std::string without_position(const std::string& outcome) {
  return outcome.substr(0, outcome.rfind(" at line "));
}

template <class R>
void expect_rows(std::span<const Row<R>> rows, const R& base) {
  namespace record = quarn_core::record;
  for (const auto& row : rows) {
    auto text = record::from_text<R>(row.in);
    auto parsed = quarn_core::json::parse(row.in);
    ASSERT_TRUE(parsed) << row.in;
    auto value = record::from_value<R>(std::move(*parsed));
    if (row.set) {
      R want = base;
      row.set(want);
      ASSERT_TRUE(text) << row.in << ": " << text.error().text();
      ASSERT_TRUE(value) << row.in << ": " << value.error().text();
      EXPECT_EQ(*text, want) << row.in;
      EXPECT_EQ(*value, want) << row.in;
      continue;
    }
    EXPECT_EQ(record_fixtures::outcome(text), row.error) << row.in;
    if (row.value_error == "ok") {
      EXPECT_TRUE(value) << row.in;
    } else {
      const std::string want =
          row.value_error.empty() ? "D: " + without_position(row.error).substr(3) : row.value_error;
      EXPECT_EQ(record_fixtures::outcome(value), want) << row.in;
    }
  }
}

}  // namespace record_rows
