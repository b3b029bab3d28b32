// Malformed text: every syntax message with the position it is reported at,
// through both the tree parser and the skipper, plus the nesting limit.

#include <gtest/gtest.h>

#include <string>

#include "core/json/reader.hpp"

namespace {

using namespace quarn_core::json;

// Lines count from 1 and columns count bytes of the line, so a faulty byte has a column from 1 up.
// A fault at the end of the input gives the number of bytes on the last line instead: 0 for empty
// input, and 3 in the second row, for the tab, CR and space after the line feed.
struct SyntaxRow {
  std::string input;
  std::string message;
  std::uint64_t line, column;
};

const SyntaxRow kSyntaxRows[] = {
    {"", "EOF while parsing a value", 1, 0},
    {" \n\t\r ", "EOF while parsing a value", 2, 3},
    {"\xEF\xBB\xBF{}", "expected value", 1, 1},  // a byte-order mark starts no value
    {R"({"name":"a"} x)", "trailing characters", 1, 14},
    {"{}\n\n{}", "trailing characters", 3, 1},
    {"[1,]", "trailing comma", 1, 4},
    {R"({"a":1,})", "trailing comma", 1, 8},
    {"trux", "expected ident", 1, 4},
    {"nul", "EOF while parsing a value", 1, 3},
    {"[fals", "EOF while parsing a value", 1, 5},
    {"{1:2}", "key must be a string", 1, 2},
    {"[1", "EOF while parsing a list", 1, 2},
    {"[1,", "EOF while parsing a value", 1, 3},
    {R"({"a":1)", "EOF while parsing an object", 1, 6},
    {R"({"a")", "EOF while parsing an object", 1, 4},
    {R"({"a":)", "EOF while parsing a value", 1, 5},
    {R"("abc)", "EOF while parsing a string", 1, 4},
    {R"(["a\)", "EOF while parsing a string", 1, 4},
    {R"({"a" 1})", "expected `:`", 1, 6},
    {"[1 2]", "expected `,` or `]`", 1, 4},
    {R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
    {"[,1]", "expected value", 1, 2},
    {"]", "expected value", 1, 1},
    {R"("\q")", "invalid escape", 1, 3},
    {R"("\u12")", "unexpected end of hex escape", 1, 6},
    {R"("\u12)", "EOF while parsing a string", 1, 5},
    {R"("\ud800")", "lone leading surrogate in hex escape", 1, 8},
    {R"("\ud800\u0041")", "lone leading surrogate in hex escape", 1, 13},
    {R"("\uDBFF\uE000")", "lone leading surrogate in hex escape", 1, 13},  // just past the pair
    {R"("\uDBFF\uDBFF")", "lone leading surrogate in hex escape", 1, 13},  // just below it
    {R"("\udc00")", "invalid unicode code point", 1, 7},
    {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
    {"\"a\x1f\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
    {"\"a\xC3(\"", "invalid unicode code point", 1, 3},          // cut two-byte sequence
    {"\"ab\xED\xA0\x80\"", "invalid unicode code point", 1, 4},  // encoded surrogate
    {"{\"\xFF\":1}", "invalid unicode code point", 1, 3},        // keys are checked too
    {"-", "invalid number", 1, 1},
    {"-x", "invalid number", 1, 2},
    {"01", "invalid number", 1, 2},
    {"1.}", "invalid number", 1, 3},
    {"1e}", "invalid number", 1, 3},
    {"1e+", "invalid number", 1, 3},
    {".5", "expected value", 1, 1},
    {"+1", "expected value", 1, 1},
    {"1e400", "number out of range", 1, 5},
    {"[-1e400]", "number out of range", 1, 7},
    // Lines count line feeds; a CR is an ordinary byte of its line.
    {"[\n1,\n\r 2 x]", "expected `,` or `]`", 3, 5},
    {"{\r\n\"a\":\n  tru }", "expected ident", 3, 6},
};

// The ASSERT leaves the whole test at the first row that parses, because error() is read right
// after it; the rows further down are then not tried.
TEST(JsonSyntax, ParseReportsMessageAndPosition) {
  for (const auto& row : kSyntaxRows) {
    const auto r = parse(row.input);
    ASSERT_FALSE(r.has_value()) << row.input;
    EXPECT_EQ(r.error().message(), row.message) << row.input;
    EXPECT_EQ(r.error().line(), row.line) << row.input;
    EXPECT_EQ(r.error().column(), row.column) << row.input;
    EXPECT_EQ(r.error().error_class(), ErrorClass::syntax);
  }
}

// Compares message and position together as one text. Calling error() on parse's result counts on
// parse refusing the row, which the test above checks.
TEST(JsonSyntax, SkipReportsTheSameFaults) {
  for (const auto& row : kSyntaxRows) {
    const auto r = skip_document(row.input);
    ASSERT_FALSE(r.has_value()) << row.input;
    EXPECT_EQ(r.error().text(), parse(row.input).error().text()) << row.input;
  }
}

TEST(JsonSyntax, ErrorTextCarriesThePositionSuffix) {
  const auto r = parse(R"({"name":"a"} x)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "trailing characters at line 1 column 14");
  EXPECT_EQ(r.error().to_error().message(), "trailing characters at line 1 column 14");
  const ReadError unplaced("missing field `name`", ErrorClass::data, std::nullopt);
  EXPECT_EQ(unplaced.text(), "missing field `name`");
}

TEST(JsonSyntax, WhitespaceAroundTheValueIsAccepted) {
  for (const char* ok : {" \t\r\n{} \r\n\t ", "[]\n\n", "  7", "\"x\"\n"})
    EXPECT_TRUE(parse(ok).has_value()) << ok;
  // Only the four JSON blanks: a form feed or a no-break space is not one.
  EXPECT_FALSE(parse("\f{}"));
  EXPECT_FALSE(parse("{}\xC2\xA0"));
}

// Repeats open, puts inner in the middle and repeats close as often. Either side may be empty,
// which gives a one-sided run of brackets. With "[" an empty inner is valid JSON, nested(2, "[",
// "]") being [[]], but a prefix that ends in a key, such as {"k":, needs a value passed as inner.
std::string nested(std::size_t levels, std::string_view open, std::string_view close,
                   std::string_view inner = "") {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(JsonNesting, LimitIs127Levels) {
  // std::pair decays the literals to const char*, so both pairs have one type in spite of their
  // different lengths.
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
    const std::string ok = nested(127, open, close, "0");
    EXPECT_TRUE(parse(ok).has_value()) << open;
    const std::string deep = nested(128, open, close, "0");
    const auto r = parse(deep);
    ASSERT_FALSE(r) << open;
    EXPECT_EQ(r.error().message(), "recursion limit exceeded");
    // Placed at the 128th bracket, which is counted.
    EXPECT_EQ(r.error().column(), 127 * std::string_view(open).size() + 1);
  }
}

TEST(JsonNesting, SkipHasNoLimitAndNoRecursion) {
  constexpr std::size_t kHalf = 1 << 20;  // 2 MiB of brackets in all
  const std::string deep = nested(kHalf, "[", "]");
  EXPECT_TRUE(skip_document(deep).has_value());

  const auto unclosed = skip_document(deep.substr(0, kHalf));
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error().message(), "EOF while parsing a list");
  EXPECT_EQ(unclosed.error().column(), kHalf);

  // Alternating kinds defeat run-length packing of the skip stack.
  const std::string mixed = nested(200'000, "[{\"k\":", "}]", "0");
  EXPECT_TRUE(skip_document(mixed).has_value());
  // Swaps the last ], which closes the outermost array, for a }. The skipper must still know that
  // level as an array after leaving the 399,999 levels inside it.
  const auto bad = skip_document(mixed.substr(0, mixed.size() - 1) + "}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "expected `,` or `]`");
}

TEST(JsonNesting, UnknownValueInsideARecordIsSkippedPastTheLimit) {
  const std::string body = "{\"extra\":" + nested(500'000, "[", "]") + ",\"name\":\"a\"}";
  Reader r(body);
  ASSERT_TRUE(r.begin_object());
  std::string name;
  for (;;) {
    // The answer has two layers: a failed result is a read error, while an empty one inside a good
    // result marks the end of the object. The value has to be consumed, here by read_scalar or
    // skip_value, before the next key is asked for.
    auto key = r.next_key();
    ASSERT_TRUE(key) << key.error().text();
    if (!*key) break;
    if ((*key)->view == "name") {
      auto s = r.read_scalar();
      ASSERT_TRUE(s);
      name = s->text.view;
    } else {
      ASSERT_TRUE(r.skip_value());
      EXPECT_EQ(r.depth(), 1u);
    }
  }
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(name, "a");
  EXPECT_EQ(r.depth(), 0u);
}

TEST(JsonNesting, NestedReadCountsTheEnclosingLevels) {
  // 126 levels opened by the caller leave room for one more.
  const std::string doc = nested(126, "[", "") + "[[]]" + nested(126, "", "]");
  Reader r(doc);
  // begin_array steps into a level and next_element onto its first element, so after 126 rounds
  // the reader stands at [[]]. There the outer bracket is level 127 and allowed, the inner one
  // level 128 and refused, at column 128 of the whole document.
  for (int i = 0; i < 126; ++i) {
    ASSERT_TRUE(r.begin_array());
    ASSERT_TRUE(r.next_element());
  }
  EXPECT_EQ(r.depth(), 126u);
  const auto v = r.read_value();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "recursion limit exceeded");
  EXPECT_EQ(v.error().column(), 128u);
}

}  // namespace
