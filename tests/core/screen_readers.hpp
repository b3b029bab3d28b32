#pragma once
// Runs screen record inputs through the three readers: text, value (the input
// parsed first, the last of repeated keys kept) and content (the input buffered
// whole, source order and repeats kept, then read as a record).

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/record/record.hpp"
#include "record_fixtures.hpp"

namespace screen_readers {

namespace record = quarn_core::record;

template <class T>
std::string content_outcome(std::string_view in) {
  quarn_core::json::Reader reader(in);
  auto c = record::read_content(reader);
  if (!c) return "buffering failed: " + c.error().text();
  return record_fixtures::outcome(record::from_content<T>(std::move(*c)));
}

// The outcome without its " at line L column C" suffix.
inline std::string unplaced(std::string s) {
  const auto at = s.rfind(" at line ");
  if (at != std::string::npos && s.find(" column ", at) != std::string::npos) s.resize(at);
  return s;
}

// One input with the outcome ("ok " and the compact text, or "D: "/"S: " and
// the message) of each reader. An empty value or content outcome is the text
// outcome without its position; "-" leaves that reader out (input that is not
// one JSON value).
struct Row {
  std::string in;
  std::string text;
  std::string value = {};
  std::string content = {};
};

template <class T>
void expect_rows(std::span<const Row> rows) {
  for (const auto& r : rows) {
    const std::string tree = unplaced(r.text);
    EXPECT_EQ(record_fixtures::text_outcome<T>(r.in), r.text) << "text: " << r.in;
    if (r.value != "-") {
      EXPECT_EQ(record_fixtures::value_outcome<T>(r.in), r.value.empty() ? tree : r.value)
          << "value: " << r.in;
    }
    if (r.content != "-") {
      EXPECT_EQ(content_outcome<T>(r.in), r.content.empty() ? tree : r.content)
          << "content: " << r.in;
    }
  }
}

}  // namespace screen_readers
