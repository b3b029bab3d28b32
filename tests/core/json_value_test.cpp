// The value tree, the writers and the describer: key order, duplicates,
// number kinds, escaping both ways and the pretty layout.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/json/describe.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"

namespace {

using namespace quarn_core::json;

// For text the test takes to be valid. gtest's ASSERT macros return without a value and so can't
// be used in a function that returns one; with EXPECT a failure is recorded and the caller goes on
// with a null value.
Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error().text();
  return v ? *v : Value();
}

// Bytes decide, not numbers or locale: B (0x42) comes before a (0x61), p10 before p2 because '1'
// is below '2', and é last because its first byte 0xC3 is above z (0x7A). Compared as signed
// chars, é would come first.
TEST(JsonValue, ObjectKeysInUnsignedByteOrder) {
  const Value v = parsed(R"({"z":1,"é":2,"p2":3,"a":4,"p10":5,"B":6})");
  std::string keys;
  for (const auto& [k, _] : v.as_object()) keys += k + " ";
  EXPECT_EQ(keys, "B a p10 p2 z é ");
  EXPECT_EQ(to_compact(v), R"({"B":6,"a":4,"p10":5,"p2":3,"z":1,"é":2})");

  // Built by hand, the order is the same whatever the insertion order.
  Object o;
  o.insert_or_assign("é", Value(2));
  o["z"] = Value(1);
  o.insert_or_assign("B", Value(6));
  o["a"] = Value(4);
  EXPECT_EQ(to_compact(Value(o)), R"({"B":6,"a":4,"z":1,"é":2})");
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  ASSERT_NE(o.find("é"), nullptr);
  EXPECT_EQ(*o.find("é"), Value(2));
  EXPECT_EQ(o.find("e"), nullptr);
}

TEST(JsonValue, LastDuplicateKeyWins) {
  EXPECT_EQ(to_compact(parsed(R"({"a":1,"b":2,"a":{"x":3},"b":4,"a":5})")), R"({"a":5,"b":4})");
  const Object o{{"k", Value(1)}, {"k", Value(2)}};
  EXPECT_EQ(to_compact(Value(o)), R"({"k":2})");
  // Large objects take another sorting path.
  std::string text = "{";
  // Counting down gives each of the 50 keys twice with the lower number last, so an entry wrongly
  // kept from the first half would show as a value of 50 or more.
  for (int i = 99; i >= 0; --i)
    text += "\"k" + std::to_string(i % 50) + "\":" + std::to_string(i) + ",";
  text.back() = '}';
  const Value big = parsed(text);
  EXPECT_EQ(big.as_object().size(), 50u);
  EXPECT_EQ(*big.as_object().find("k7"), Value(7));  // 57 came first, 7 last
}

TEST(JsonValue, NumberKindsStayApart) {
  // Equality compares the kind as well as the number.
  EXPECT_NE(parsed("3"), parsed("3.0"));
  EXPECT_EQ(parsed("3").kind(), Kind::u64);
  EXPECT_EQ(parsed("-3").kind(), Kind::i64);
  EXPECT_EQ(parsed("3.0").kind(), Kind::f64);
  // The writer goes by kind, not by the source text: 30e-1 was read as a double and comes out as
  // 3.0. Whole doubles keep their .0 so that they read back as doubles.
  EXPECT_EQ(to_compact(parsed("[3,3.0,-3,-3.0,30e-1]")), "[3,3.0,-3,-3.0,3.0]");
  // Non-negative signed integers are held unsigned, so equal integers are equal values.
  EXPECT_EQ(Value(3), Value(3u));
  EXPECT_EQ(Value(std::int64_t{3}).kind(), Kind::u64);
  EXPECT_EQ(Value(-3).kind(), Kind::i64);
}

// JSON has no spelling for NaN or infinity, so a Value built from one is null from the start.
TEST(JsonValue, NonFiniteDoubleBecomesNull) {
  EXPECT_TRUE(Value(std::nan("")).is_null());
  EXPECT_TRUE(Value(HUGE_VAL).is_null());
  EXPECT_TRUE(Value(-HUGE_VAL).is_null());
  EXPECT_EQ(to_compact(Value(Array{Value(1.5), Value(std::nan(""))})), "[1.5,null]");
}

TEST(JsonEscape, BothDirections) {
  struct Row {
    std::string decoded;  // the text held
    std::string written;  // how the writers put it
  };
  // The NUL row gives its length because a string built from the bare literal would stop at the
  // NUL and be empty. The first two long rows place a quote at index 7 and a backslash at index 8,
  // the two sides of an 8-byte boundary.
  const Row rows[] = {
      {"\t", R"("\t")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"\x01", R"("\u0001")"},
      {"\x1f", R"("\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"a/b", R"("a/b")"},
      {"\"\\", R"("\"\\")"},
      {"汉字", "\"汉字\""},
      {"😀", "\"😀\""},
      // Longer texts are searched a word at a time: escapes at the edges of
      // a word, several in one, and the neighbours of the escaped bytes.
      {"0123456\"89abcdef", R"("0123456\"89abcdef")"},
      {"01234567\\9abcdef\n", R"("01234567\\9abcdef\n")"},
      {"\x1f\x1f\x1f\x1f\x1f\x1f\x1f\x1f\x1f",
       R"("\u001f\u001f\u001f\u001f\u001f\u001f\u001f\u001f\u001f")"},
      {"  !#[]~\x7f  !#[]~\x7f", "\"  !#[]~\x7f  !#[]~\x7f\""},
      {"汉字汉字\t汉字汉字", "\"汉字汉字\\t汉字汉字\""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(to_compact(Value(r.decoded)), r.written);
    EXPECT_EQ(parsed(r.written), Value(r.decoded)) << r.written;
  }
  // Escaped forms a writer never produces still read.
  struct In {
    std::string text, decoded;
  };
  const In inputs[] = {
      {R"("\/")", "/"},
      {R"("\u001F\u0041")",
       "\x1f"
       "A"},
      {R"("\u6c49\u5B57")", "汉字"},
      {R"("\ud83d\ude00")", "😀"},  // a surrogate pair is one character
      {R"("x\uD83D\uDE00y")", "x😀y"},
      {R"("\uD800\uDC00")", "\xF0\x90\x80\x80"},  // the pairs' bounds: U+10000
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},  // and U+10FFFF
      {R"("\u00e9")", "é"},
  };
  for (const auto& in : inputs) EXPECT_EQ(parsed(in.text), Value(in.decoded)) << in.text;
}

TEST(JsonEmitter, PrettyGolden) {
  const Value v = parsed(R"({"f":2.5,"c":[1,{"e":[true,"x"],"d":null}],"b":[],"a":{},"g":"汉"})");
  // The keys are given out of order at both levels and come out sorted. Empty containers stay on
  // one line, and the text ends without a line feed.
  EXPECT_EQ(to_pretty(v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [],\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": null,\n"
            "      \"e\": [\n"
            "        true,\n"
            "        \"x\"\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"f\": 2.5,\n"
            "  \"g\": \"汉\"\n"
            "}");
  EXPECT_EQ(to_compact(v), R"({"a":{},"b":[],"c":[1,{"d":null,"e":[true,"x"]}],"f":2.5,"g":"汉"})");
  EXPECT_EQ(to_pretty(Value(Array{})), "[]");
  EXPECT_EQ(to_pretty(Value(Object{})), "{}");
  EXPECT_EQ(to_pretty(Value("a")), "\"a\"");
}

// A fragment takes a value's place: the separators around it are the
// emitter's, its text is its own.
TEST(JsonEmitter, FragmentsTakeAValuesPlace) {
  Emitter e;
  e.begin_object();
  e.key("a");
  // The space inside [1, 2] must come through: a fragment is not reformatted, not even in compact
  // style.
  e.fragment(R"({"x":[1, 2]})");
  e.key("b");
  e.begin_array();
  e.fragment("true");
  e.value(1);
  e.fragment(R"("s")");
  e.fragment("null");
  e.end_array();
  e.member("c", 2);
  e.end_object();
  EXPECT_EQ(e.str(), R"({"a":{"x":[1, 2]},"b":[true,1,"s",null],"c":2})");

  Emitter pretty(Style::pretty);
  pretty.begin_array();
  pretty.fragment(R"({"k":1})");
  pretty.fragment("2");
  pretty.end_array();
  EXPECT_EQ(pretty.str(), "[\n  {\"k\":1},\n  2\n]");
}

TEST(JsonEmitter, KeysInCallOrder) {
  // The emitter keeps zeta before alpha, whereas an Object would sort them. Both styles get the
  // same calls, so their results may differ in blanks and line breaks alone.
  for (const Style style : {Style::compact, Style::pretty}) {
    Emitter e(style);
    e.begin_object();
    e.member("zeta", 1);
    e.member("alpha", -2);
    e.key("list");
    e.begin_array();
    e.value(true);
    e.null();
    e.begin_object();
    e.end_object();
    e.end_array();
    e.member("text", "a\tb");
    e.member("f", 1.0);
    e.member("u", std::uint64_t{18446744073709551615u});
    e.end_object();
    if (style == Style::compact)
      EXPECT_EQ(
          e.str(),
          R"({"zeta":1,"alpha":-2,"list":[true,null,{}],"text":"a\tb","f":1.0,"u":18446744073709551615})");
    else
      EXPECT_EQ(e.str(),
                "{\n  \"zeta\": 1,\n  \"alpha\": -2,\n  \"list\": [\n    true,\n    null,\n"
                "    {}\n  ],\n  \"text\": \"a\\tb\",\n  \"f\": 1.0,\n"
                "  \"u\": 18446744073709551615\n}");
  }
}

TEST(JsonDescribe, FoundParts) {
  struct Row {
    Value value;
    std::string found;
  };
  // Strings are quoted with JSON escapes, doubles show a fraction or an exponent so that they
  // can't be taken for integers, and containers give their type without their content.
  const Row rows[] = {
      {Value(), "null"},
      {Value(true), "boolean `true`"},
      {Value(false), "boolean `false`"},
      {Value(-1), "integer `-1`"},
      {Value(std::uint64_t{18446744073709551615u}), "integer `18446744073709551615`"},
      {Value(2.0), "floating point `2.0`"},
      {Value(1e16), "floating point `1e+16`"},
      {Value(-0.0), "floating point `-0.0`"},
      {Value("a\"b\\\t\x01汉"), R"(string "a\"b\\\t\u0001汉")"},
      {Value(std::string("x\xFFy")), "string \"x\xEF\xBF\xBDy\""},  // bad bytes as U+FFFD
      {Value(Array{}), "sequence"},
      {Value(Object{}), "map"},
  };
  for (const auto& r : rows) EXPECT_EQ(describe(r.value), r.found) << r.found;

  // Scalars straight from the reader name themselves the same way.
  for (const auto& [text, found] :
       {std::pair{"-0", "floating point `-0.0`"}, std::pair{"1e2", "floating point `100.0`"},
        std::pair{"99999999999999999999", "floating point `1e+20`"},
        std::pair{"\"\\u0007\"", R"(string "\u0007")"}}) {
    Reader r(text);
    auto s = r.read_scalar();
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(describe(*s), found) << text;
  }
}

}  // namespace
