// The pull reader as record decoders drive it: where it stands after each
// step (the offsets errors are placed at), borrowed and decoded strings, and
// the fixed-length list ending.

#include <gtest/gtest.h>

#include <string>

#include "core/json/reader.hpp"

namespace {

using namespace quarn_core::json;

TEST(JsonReader, OffsetsAroundValues) {
  const std::string_view text = R"({"a": [1], "b" :"x", "c":{}})";
  Reader r(text);
  ASSERT_TRUE(r.begin_object());
  auto key = r.next_key();
  ASSERT_TRUE(key && *key);
  EXPECT_EQ((*key)->view, "a");
  EXPECT_EQ(r.offset(), 4u);  // just past the key; the colon is read with the value
  // peek() reads the colon and the blanks before the value but not the value itself, so a decoder
  // that wants the value's own position takes the offset after this call.
  ASSERT_EQ(r.peek(), Next::array);
  EXPECT_EQ(r.offset(), 6u);  // just before the bracket
  EXPECT_EQ(r.position_of(r.offset()), (Position{1, 6}));
  ASSERT_TRUE(r.skip_value());
  EXPECT_EQ(r.offset(), 9u);  // just past the closing bracket

  key = r.next_key();
  ASSERT_TRUE(key && *key);
  EXPECT_EQ((*key)->view, "b");
  auto s = r.read_scalar();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, Next::string);
  EXPECT_EQ(r.offset(), 19u);  // just past the scalar

  key = r.next_key();
  ASSERT_TRUE(key && *key);
  ASSERT_EQ(r.peek(), Next::object);
  ASSERT_TRUE(r.begin_object());
  EXPECT_EQ(r.depth(), 2u);
  // The result has two levels: a failed outer one is a read error, an empty inner one is the end
  // of the object. Reaching that end also closes the object, so the depth falls from 2 to 1.
  key = r.next_key();
  ASSERT_TRUE(key);
  EXPECT_FALSE(*key);
  EXPECT_EQ(r.depth(), 1u);
  key = r.next_key();
  ASSERT_TRUE(key);
  EXPECT_FALSE(*key);
  EXPECT_EQ(r.offset(), text.size());  // just past the record's closing brace
  EXPECT_TRUE(r.finish());

  // The reader stands at the end by now; the position is worked out from the offset passed in, so
  // a decoder can report a value it has already read past.
  const ReadError e = r.error_at(6, "invalid type: sequence, expected a string");
  EXPECT_EQ(e.text(), "invalid type: sequence, expected a string at line 1 column 6");
  EXPECT_EQ(e.error_class(), ErrorClass::data);
}

TEST(JsonReader, PeekClassifiesByFirstByte) {
  struct Row {
    std::string text;
    Next next;
  };
  // The first byte after blanks settles the answer, so unfinished text such as f or a lone quote
  // is still classified.
  const Row rows[] = {{" null", Next::null}, {"true", Next::boolean}, {"f", Next::boolean},
                      {"-", Next::number},   {"7", Next::number},     {"\"", Next::string},
                      {"[", Next::array},    {"{", Next::object},     {"  ", Next::end_of_input},
                      {"x", Next::other},    {"+1", Next::other}};
  for (const auto& row : rows) {
    Reader r(row.text);
    EXPECT_EQ(r.peek(), row.next) << row.text;
  }
}

TEST(JsonReader, MissingColonIsReportedByTheValueAfterTheKey) {
  for (const char* text : {R"({"a" 1})", R"({"a" [1]})", R"({"a" "x"})"}) {
    Reader r(text);
    ASSERT_TRUE(r.begin_object());
    ASSERT_TRUE(r.next_key());
    // next_key() accepts the key without its colon, and the failure comes here. Column 6 is the
    // first byte of the value, after the brace, three bytes of key and a space.
    const auto n = r.peek();
    ASSERT_FALSE(n) << text;
    EXPECT_EQ(n.error().text(), "expected `:` at line 1 column 6") << text;
  }
}

TEST(JsonReader, StringsBorrowedOrDecoded) {
  const std::string text = R"(["plain 汉", "esc\naped", "\u0041"])";
  Reader r(text);
  ASSERT_TRUE(r.begin_array());
  // A string without escapes is a view into the input, so it depends on the input staying alive.
  // An escape forces decoding, even where the result is one plain letter.
  const std::pair<std::string, bool> want[] = {
      {"plain 汉", true}, {"esc\naped", false}, {"A", false}};
  for (const auto& [decoded, borrowed] : want) {
    ASSERT_TRUE(r.next_element().value_or(false));
    auto s = r.read_scalar();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->text.view, decoded);
    EXPECT_EQ(s->text.borrowed, borrowed);
    if (borrowed) {  // a view into the input itself
      EXPECT_GE(s->text.view.data(), text.data());
      EXPECT_LE(s->text.view.data() + s->text.view.size(), text.data() + text.size());
    }
  }
  EXPECT_EQ(r.next_element(), false);
}

TEST(JsonReader, FixedLengthListEnding) {
  struct Row {
    std::string text;
    std::string error;  // empty: the list ends cleanly after two elements
  };
  // finish_array() serves a caller that has read the elements it wants: it takes blanks and the
  // closing bracket. A third element is an error placed at its first byte, column 6, whether or
  // not a comma precedes it.
  const Row rows[] = {
      {"[1,2]", ""},
      {"[1,2 ]", ""},
      {"[1,2,3]", "trailing characters at line 1 column 6"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"[1,2 3]", "trailing characters at line 1 column 6"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
  };
  for (const auto& row : rows) {
    Reader r(row.text);
    ASSERT_TRUE(r.begin_array());
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(r.next_element().value_or(false)) << row.text;
      ASSERT_TRUE(r.read_scalar()) << row.text;
    }
    const auto end = r.finish_array();
    if (row.error.empty()) {
      EXPECT_TRUE(end) << row.text;
      EXPECT_EQ(r.depth(), 0u);
    } else {
      ASSERT_FALSE(end) << row.text;
      EXPECT_EQ(end.error().text(), row.error);
    }
  }
}

TEST(JsonReader, ReadValueInsideARecord) {
  Reader r(R"({"params": {"b": [1, -2.5], "a": null}, "n": 1})");
  ASSERT_TRUE(r.begin_object());
  ASSERT_TRUE(r.next_key());
  const auto v = r.read_value();
  ASSERT_TRUE(v);
  // The keys stand in another order than in the text; equality does not depend on it.
  const Object want{{"a", Value()}, {"b", Value(Array{Value(1), Value(-2.5)})}};
  EXPECT_EQ(*v, Value(want));
  // The nested object and list are closed again, so the next key read is the record's own.
  EXPECT_EQ(r.depth(), 1u);
  auto key = r.next_key();
  ASSERT_TRUE(key && *key);
  EXPECT_EQ((*key)->view, "n");
}

}  // namespace
