#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "core/record/record.hpp"
#include "core/screen/point_value.hpp"
#include "record_fixtures.hpp"
#include "screen_readers.hpp"

namespace {

using quarn_core::screen::PointValue;
using namespace record_fixtures;
using screen_readers::content_outcome;

using Maybe = std::optional<PointValue>;

// A bare value where it is optional (a tag's initial value, a point's value):
// null is no value, lists and objects fit no form.
TEST(PointValue, OptionalValueInEveryReader) {
  struct Row {
    std::string in, out;
  };
  const std::string miss = "D: data did not match any variant of untagged enum PointValue";
  const Row rows[] = {
      {"true", "ok true"},
      {"5", "ok 5.0"},
      {"-3", "ok -3.0"},
      {"18446744073709551615", "ok 1.8446744073709552e+19"},
      {"0.5", "ok 0.5"},
      {R"("5")", R"(ok "5")"},
      {R"("true")", R"(ok "true")"},
      {"null", "ok null"},
      {"[1]", miss},
      {"{}", miss},
      {R"({"a":1})", miss},
  };
  for (const auto& r : rows) {
    const bool positioned = r.out.starts_with("D:");
    // Text errors are placed just past the value.
    const std::string text_out =
        positioned ? r.out + " at line 1 column " + std::to_string(r.in.size()) : r.out;
    EXPECT_EQ(text_outcome<Maybe>(r.in), text_out) << r.in;
    EXPECT_EQ(value_outcome<Maybe>(r.in), r.out) << r.in;
    EXPECT_EQ(content_outcome<Maybe>(r.in), r.out) << r.in;
  }
}

// Absence and the Null form are two states in memory, written alike.
TEST(PointValue, NoValueIsNotTheNullForm) {
  auto absent = quarn_core::record::from_value<Maybe>(json::Value());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // Where the value is not optional, null is the Null form.
  auto list = quarn_core::record::from_text<std::vector<PointValue>>(R"([null,1,"x",false])");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_TRUE((*list)[0].is_null());
  EXPECT_EQ((*list)[1], PointValue(1.0));
  EXPECT_EQ((*list)[2], PointValue("x"));
  EXPECT_EQ((*list)[3], PointValue(false));

  EXPECT_EQ(quarn_core::record::to_compact(Maybe{}), "null");
  EXPECT_EQ(quarn_core::record::to_compact(Maybe{PointValue()}), "null");
  EXPECT_EQ(json::to_compact(quarn_core::screen::to_json(Maybe{})), "null");
}

TEST(PointValue, WrittenForms) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::pair<PointValue, std::string> rows[] = {
      {PointValue(true), "true"},        {PointValue(5), "5.0"},    {PointValue(1e16), "1e+16"},
      {PointValue(-0.0), "-0.0"},        {PointValue(inf), "null"}, {PointValue(nan), "null"},
      {PointValue("a\tb"), R"("a\tb")"}, {PointValue(), "null"},
  };
  for (const auto& [v, out] : rows) {
    EXPECT_EQ(quarn_core::record::to_compact(v), out);
    EXPECT_EQ(json::to_compact(quarn_core::screen::to_json(v)), out);
  }
  // An integer stays a number, never a text; a text stays a text.
  EXPECT_EQ(PointValue(7).form(), PointValue::Form::Number);
  EXPECT_EQ(*quarn_core::screen::point_value_of(json::Value("7")), PointValue("7"));
  EXPECT_EQ(*quarn_core::screen::point_value_of(json::Value(7)), PointValue(7.0));
  EXPECT_FALSE(quarn_core::screen::point_value_of(json::Value(json::Array{})));
}

}  // namespace
