/*
 * Pins down what the text reader, which decodes straight from the input, and the value reader,
 * which decodes an already parsed json::Value, make of the same records. Parsing first drops
 * repeated keys, source order and positions, which accounts for many of the differences between
 * the two expected outcomes. The records and the outcome helpers come from record_fixtures.hpp, so
 * a change there in key order, defaults or declared keys shifts the messages expected here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "record_fixtures.hpp"

namespace {

using namespace record_fixtures;

// An empty value means the value reader is not run, which the key rules test uses for malformed
// JSON.
struct Row {
  std::string in;
  std::string text;   // outcome of the text reader
  std::string value;  // outcome of the value reader over the parsed input
};

// Key rules: matching, repeats, unknown keys, missing keys, the array form.
TEST(RecordRead, KeyRulesInBothReaders) {
  // Expected whatever the order of the input: output follows the declared order, and unit holds u
  // from the table when the input leaves it out.
  const std::string five_ok = R"(ok {"name":"n","desc":"d","group":"g","unit":"u","address":"a"})";
  // Array elements are matched to keys by position. With ["n","d","g"] index 3 (unit) falls back
  // to its default and index 4 (address) cannot, so the reported length is 4 and not 3; [] already
  // fails at index 0. A sixth element is trailing text for the text reader, which wants the
  // closing bracket, while the value reader can count all 6.
  const Row rows[] = {
      {R"({"name":"n","desc":"d","group":"g","address":"a"})", five_ok, five_ok},
      {R"({"address":"a","group":"g","desc":"d","name":"n"})", five_ok, five_ok},
      {"{}", "D: missing field `name` at line 1 column 2", "D: missing field `name`"},
      // A repeat fails at once, just past the repeated key; a value never repeats.
      {R"({"name":"n","name":"m"})", "D: duplicate field `name` at line 1 column 18",
       "D: missing field `desc`"},
      {R"({"name":"n" , "name" : "n"})", "D: duplicate field `name` at line 1 column 20",
       "D: missing field `desc`"},
      // An unknown key may stand any number of times; case matters.
      {R"({"x":1,"x":[2,{"y":[]}],"x":{"z":null},"name":"n","desc":"d","group":"g","address":"a"})",
       five_ok, five_ok},
      {R"({"Name":"n"})", "D: missing field `name` at line 1 column 12", "D: missing field `name`"},
      // The first missing key in declared order, once the object has closed.
      {R"({"name":"n","group":"g"})", "D: missing field `desc` at line 1 column 24",
       "D: missing field `desc`"},
      {"{\n  \"address\": \"a\"\n}", "D: missing field `name` at line 3 column 1",
       "D: missing field `name`"},
      // A bad value is reported before any missing key.
      {R"({"desc":5})", "D: invalid type: integer `5`, expected a string at line 1 column 9",
       "D: invalid type: integer `5`, expected a string"},
      {R"({"name":[1]})", "D: invalid type: sequence, expected a string at line 1 column 8",
       "D: invalid type: sequence, expected a string"},
      {"{\n  \"name\": {}\n}", "D: invalid type: map, expected a string at line 2 column 10",
       "D: invalid type: map, expected a string"},
      // Array form: keys 0-2 required, 3 defaulted, 4 required.
      {R"(["n","d","g","u","a"])",
       R"(ok {"name":"n","desc":"d","group":"g","unit":"u","address":"a"})",
       R"(ok {"name":"n","desc":"d","group":"g","unit":"u","address":"a"})"},
      {R"(["n","d","g"])",
       "D: invalid length 4, expected struct Five with 5 elements at line 1 column 13",
       "D: invalid length 4, expected struct Five with 5 elements"},
      {R"(["n","d","g","v"])",
       "D: invalid length 4, expected struct Five with 5 elements at line 1 column 17",
       "D: invalid length 4, expected struct Five with 5 elements"},
      {"[]", "D: invalid length 0, expected struct Five with 5 elements at line 1 column 2",
       "D: invalid length 0, expected struct Five with 5 elements"},
      {R"(["n","d","g","u","a","x"])", "S: trailing characters at line 1 column 22",
       "D: invalid length 6, expected fewer elements in array"},
      {R"([1])", "D: invalid type: integer `1`, expected a string at line 1 column 2",
       "D: invalid type: integer `1`, expected a string"},
      // Kind of the input.
      {R"("x")", R"(D: invalid type: string "x", expected struct Five at line 1 column 3)",
       R"(D: invalid type: string "x", expected struct Five)"},
      {"null", "D: invalid type: null, expected struct Five at line 1 column 4",
       "D: invalid type: null, expected struct Five"},
      // A malformed unknown value still fails the read; trailing text fails.
      {R"({"zz":[1,2)", "S: EOF while parsing a list at line 1 column 10", ""},
      {R"(["n","d","g","u","a"] x)", "S: trailing characters at line 1 column 23", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(text_outcome<Five>(r.in), r.text) << r.in;
    if (!r.value.empty()) {
      EXPECT_EQ(value_outcome<Five>(r.in), r.value) << r.in;
    }
  }
}

TEST(RecordRead, UndeclaredKeysKeptOrRefused) {
  // An undeclared key may repeat and its last value wins in both readers, unlike id, whose repeat
  // fails the text reader. Output puts the declared key first and the kept ones after it in byte
  // order, so zeta, id, alpha comes out as id, alpha, zeta. The array is refused at column 0,
  // before its bracket is consumed.
  const Row keeper[] = {
      {R"({"zeta":{"b":1,"a":2},"id":"a","alpha":[1]})",
       R"(ok {"id":"a","alpha":[1],"zeta":{"a":2,"b":1}})",
       R"(ok {"id":"a","alpha":[1],"zeta":{"a":2,"b":1}})"},
      {R"({"id":"a","k":1,"k":[2]})", R"(ok {"id":"a","k":[2]})", R"(ok {"id":"a","k":[2]})"},
      {R"({"id":"a","Id":"b"})", R"(ok {"id":"a","Id":"b"})", R"(ok {"id":"a","Id":"b"})"},
      {R"({"id":"a","id":"b"})", "D: duplicate field `id` at line 1 column 14", R"(ok {"id":"b"})"},
      {R"(["a"])", "D: invalid type: sequence, expected struct Keeper at line 1 column 0",
       "D: invalid type: sequence, expected struct Keeper"},
      {R"({"k":1})", "D: missing field `id` at line 1 column 7", "D: missing field `id`"},
  };
  for (const auto& r : keeper) {
    EXPECT_EQ(text_outcome<Keeper>(r.in), r.text) << r.in;
    EXPECT_EQ(value_outcome<Keeper>(r.in), r.value) << r.in;
  }

  // The list in the message follows the order of the table, so adding or moving a key in
  // FileSettings changes this text.
  const std::string refusal =
      "unknown field `port`, expected one of `listen`, `data_dir`, `log_level`, "
      "`log_retention_days`";
  // Column 20 is the end of the key "port": the refusal comes before its value is read.
  EXPECT_EQ(text_outcome<FileSettings>(R"({"listen":"x","port":1})"),
            "D: " + refusal + " at line 1 column 20");
  EXPECT_EQ(value_outcome<FileSettings>(R"({"port":1,"listen":"x"})"), "D: " + refusal);
  EXPECT_EQ(text_outcome<FileSettings>(R"({"listen":"x","log_retention_days":7})"),
            R"(ok {"listen":"x","log_retention_days":7})");
}

// Dropped values are skipped without a depth limit; kept values and JSON-value
// keys count toward the 127 levels of the document they stand in.
TEST(RecordRead, NestingLimitOnlyForBuiltValues) {
  auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  const std::string five_tail = R"("name":"n","desc":"d","group":"g","address":"a"})";
  // Five does not declare deep, so its value is skipped and never built; the tail then supplies
  // the four required keys and leaves unit to its default. A depth limit on skipping would fail
  // this input long before level 100000.
  EXPECT_EQ(text_outcome<Five>(R"({"deep":)" + nested(100000) + "," + five_tail),
            R"(ok {"name":"n","desc":"d","group":"g","unit":"u","address":"a"})");

  // The record's own object is level 1.
  const std::string kept_ok = R"({"id":"a","k":)" + nested(126) + "}";
  // One level for the object plus 126 lists is exactly the 127 allowed.
  EXPECT_EQ(text_outcome<Keeper>(kept_ok).substr(0, 2), "ok");
  const std::string kept_deep = R"({"id":"a","k":)" + nested(127) + "}";
  // One more list makes 128 levels. The text up to the colon after k is 14 characters, so the
  // 127th bracket, the first one too deep, is at column 141.
  EXPECT_EQ(text_outcome<Keeper>(kept_deep), "S: recursion limit exceeded at line 1 column 141");

  // The outer list and the record take two levels here, so 126 brackets are already one too many;
  // the last of them is at column 8 + 126 = 134.
  const std::string any_deep = R"([{"any":)" + nested(126) + "}]";
  EXPECT_EQ(text_outcome<std::vector<Kinds>>(any_deep),
            "S: recursion limit exceeded at line 1 column 134");
}

// Values by kind: one key set per row, compared with the defaults plus that key.
TEST(RecordRead, ValuesByKindInBothReaders) {
  // A row either has set, and both readers must succeed, or has text_error, and both must fail.
  // value_error is filled only where the value reader's message differs by more than the position.
  struct KindRow {
    std::string in;
    std::function<void(Kinds&)> set;  // empty: the read fails
    std::string text_error, value_error;
  };
  using Sev = quarn_core::alarm::AlarmSeverity;
  // 18446744073709551616 is one above the largest u64 and is read as a float, so it fails by type,
  // while 9223372036854775808 still fits u64 and fails by value against i64. 2.0 and 1e2 are
  // floats even though they are whole numbers. In array form the first key without a default is
  // maybe at index 10, so [] fails with length 10; an array of 11 fills maybe and fails at range
  // with length 11.
  const KindRow rows[] = {
      {"{}", [](Kinds&) {}, "", ""},
      {"[]",
       {},
       "invalid length 10, expected struct Kinds with 15 elements at line 1 column 2",
       ""},
      // Integers by width.
      {R"({"u64":-1})", {}, "invalid value: integer `-1`, expected u64 at line 1 column 9", ""},
      {R"({"u8":300})", {}, "invalid value: integer `300`, expected u8 at line 1 column 9", ""},
      {R"({"u8":255})", [](Kinds& k) { k.u8 = 255; }, "", ""},
      {R"({"u32":2.0})",
       {},
       "invalid type: floating point `2.0`, expected u32 at line 1 column 10",
       ""},
      {R"({"u32":1e2})",
       {},
       "invalid type: floating point `100.0`, expected u32 at line 1 column 10",
       ""},
      {R"({"u64":18446744073709551615})", [](Kinds& k) { k.u64 = 18446744073709551615u; }, "", ""},
      {R"({"u64":18446744073709551616})",
       {},
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 27",
       ""},
      {R"({"i64":-9223372036854775808})", [](Kinds& k) { k.i64 = INT64_MIN; }, "", ""},
      {R"({"i64":9223372036854775808})",
       {},
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26",
       ""},
      {R"({"u32":"5"})", {}, R"(invalid type: string "5", expected u32 at line 1 column 10)", ""},
      // Floats take every number, never a string.
      {R"({"f64":"5"})", {}, R"(invalid type: string "5", expected f64 at line 1 column 10)", ""},
      {R"({"f64":5})", [](Kinds& k) { k.f64 = 5.0; }, "", ""},
      {R"({"f64":-7})", [](Kinds& k) { k.f64 = -7.0; }, "", ""},
      {R"({"flag":1})", {}, "invalid type: integer `1`, expected a boolean at line 1 column 9", ""},
      {R"({"flag":false})", [](Kinds& k) { k.flag = false; }, "", ""},
      // Null: absent for optional keys, kept by JSON values, refused elsewhere.
      {R"({"maybe":null})", [](Kinds&) {}, "", ""},
      {R"({"maybe":-3})", [](Kinds& k) { k.maybe = -3; }, "", ""},
      {R"({"note":null})", [](Kinds&) {}, "", ""},
      {R"({"any":null})", [](Kinds& k) { k.any = json::Value(); }, "", ""},
      {R"({"any":{"b":[1.5]}})",
       [](Kinds& k) {
         k.any = json::Value(json::Object{{"b", json::Array{json::Value(1.5)}}});
       },
       "", ""},
      {R"({"text":null})", {}, "invalid type: null, expected a string at line 1 column 12", ""},
      {R"({"f64":null})", {}, "invalid type: null, expected f64 at line 1 column 11", ""},
      {R"({"list":null})", {}, "invalid type: null, expected a sequence at line 1 column 12", ""},
      {R"({"severity":null})",
       {},
       "expected value at line 1 column 13",
       "invalid type: null, expected string or map"},
      // Lists, maps, pairs, nested records.
      {R"({"list":[]})", [](Kinds& k) { k.list.clear(); }, "", ""},
      {R"({"list":{}})", {}, "invalid type: map, expected a sequence at line 1 column 8", ""},
      {R"({"list":[1,70000]})",
       {},
       "invalid value: integer `70000`, expected u16 at line 1 column 16",
       ""},
      {R"({"labels":{"b":"x","a":"y"}})",
       [](Kinds& k) {
         k.labels = {{"a", "y"}, {"b", "x"}};
       },
       "", ""},
      {R"({"labels":{"a":"x","a":"z"}})",
       [](Kinds& k) {
         // labels is a plain map and not a record, so a repeated key is no fault and the last
         // value stays, in the text reader as well.
         k.labels = {{"a", "z"}};
       },
       "", ""},
      {R"({"labels":{"a":1}})",
       {},
       "invalid type: integer `1`, expected a string at line 1 column 16",
       ""},
      {R"({"labels":[]})", {}, "invalid type: sequence, expected a map at line 1 column 10", ""},
      {R"({"range":[1,2.5]})",
       [](Kinds& k) {
         k.range = record::Pair{1.0, 2.5};
       },
       "", ""},
      {R"({"range":[1]})",
       {},
       "invalid length 1, expected an array of length 2 at line 1 column 12",
       ""},
      {R"({"range":[1,null]})", {}, "invalid type: null, expected f64 at line 1 column 16", ""},
      {R"({"range":{}})",
       {},
       "invalid type: map, expected an array of length 2 at line 1 column 9",
       ""},
      {R"({"range":[1,2,3]})",
       {},
       "trailing characters at line 1 column 15",
       "invalid length 3, expected fewer elements in array"},
      {R"({"spots":[{"id":"p","y":null},["q",1,2]]})",
       [](Kinds& k) {
         // The first spot omits x and gets 0.5 from Spot's table; the second is in array form,
         // with the integers 1 and 2 taken as x and y.
         k.spots = {Spot{"p", 0.5, std::nullopt}, Spot{"q", 1.0, 2.0}};
       },
       "", ""},
      {R"({"spots":[{"id":"p"},{"x":1}]})", {}, "missing field `id` at line 1 column 28", ""},
      {R"({"spots":[["p",1,2,3]]})",
       {},
       "trailing characters at line 1 column 20",
       "invalid length 4, expected fewer elements in array"},
      // Array form of a record with an optional key that has no default.
      {R"(["x",false])",
       {},
       "invalid length 10, expected struct Kinds with 15 elements at line 1 column 11",
       ""},
      {R"(["x",false,1,2,3,4,5.5,[],{},null,7])",
       {},
       "invalid length 11, expected struct Kinds with 15 elements at line 1 column 36",
       ""},
      {R"(["x",true,1,2,3,4,5,[],{},null,null,null,"high",[],null])",
       [](Kinds& k) {
         // Assigned only where the array departs from the defaults: flag is true already, and the
         // empty labels and spots and the nulls for maybe, range and note equal what an empty
         // object gives.
         k.text = "x";
         k.u8 = 1;
         k.u32 = 2;
         k.u64 = 3;
         k.i64 = 4;
         k.f64 = 5;
         k.list.clear();
         k.any = json::Value();
         k.severity = Sev::high;
       },
       "", ""},
  };
  for (const auto& r : rows) {
    auto text = record::from_text<Kinds>(r.in);
    auto parsed = json::parse(r.in);
    ASSERT_TRUE(parsed) << r.in;
    auto value = record::from_value<Kinds>(std::move(*parsed));
    // A lambda with an empty body still counts as set, so such rows want success with the plain
    // defaults; empty braces in its place leave the function empty and mark a failure.
    if (r.set && r.text_error.empty()) {
      // Starting from the full defaults also catches a read that changes a key the input did not
      // name.
      Kinds want = kinds_defaults();
      r.set(want);
      ASSERT_TRUE(text) << r.in << ": " << text.error().text();
      ASSERT_TRUE(value) << r.in << ": " << value.error().text();
      EXPECT_EQ(*text, want) << r.in;
      EXPECT_EQ(*value, want) << r.in;
      continue;
    }
    ASSERT_FALSE(text) << r.in;
    ASSERT_FALSE(value) << r.in;
    if (!r.text_error.empty()) {
      EXPECT_EQ(text.error().text(), r.text_error) << r.in;
    }
    // The value reader gives the same message without a position unless told otherwise.
    std::string want_value = r.value_error;
    if (want_value.empty()) want_value = r.text_error.substr(0, r.text_error.rfind(" at line "));
    EXPECT_EQ(value.error().text(), want_value) << r.in;
    EXPECT_FALSE(value.error().position()) << r.in;
  }
}

// Errors come in input order: document order for text, byte order for a value.
TEST(RecordRead, ValueReaderMeetsKeysInByteOrder) {
  // Both values are bad, so the error shows which key was read first. The text has u8 first; in
  // the parsed object f64 sorts before u8.
  const std::string in = R"({"u8":300,"f64":"x"})";
  EXPECT_EQ(text_outcome<Kinds>(in),
            "D: invalid value: integer `300`, expected u8 at line 1 column 9");
  EXPECT_EQ(value_outcome<Kinds>(in), R"(D: invalid type: string "x", expected f64)");
}

// The text reader reads a top-level list of records element by element; the
// first failing element fails the read.
TEST(RecordRead, TopLevelListOfRecords) {
  EXPECT_EQ(text_outcome<std::vector<Spot>>(R"([{"id":"a"},["b",2,3]])"),
            R"(ok [{"id":"a","x":0.5},{"id":"b","x":2.0,"y":3.0}])");
  EXPECT_EQ(text_outcome<std::vector<Spot>>("[{\"id\":\"a\"},\n {\"y\":1}]"),
            "D: missing field `id` at line 2 column 8");
  EXPECT_EQ(text_outcome<std::vector<Spot>>(""), "S: EOF while parsing a value at line 1 column 0");
  // A single record is not taken as a list of one; the object is refused before its brace is
  // consumed, hence column 0.
  EXPECT_EQ(text_outcome<std::vector<Spot>>(R"({"id":"a"})"),
            "D: invalid type: map, expected a sequence at line 1 column 0");
}

}  // namespace
