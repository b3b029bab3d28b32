// The buffered reader over Content, and the paths every reader puts on its
// errors.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "record_fixtures.hpp"

namespace {

using namespace record_fixtures;

const std::string severities = "one of `low`, `medium`, `high`, `critical`";

// Where the buffered reader parts from the text reader. Its errors sit where
// the buffered value ended, whatever part of it failed.
TEST(RecordBuffered, DiffersFromTheTextReader) {
  struct Row {
    std::string in, text, content;
  };
  // The buffered column is the length of the whole input, because content_outcome takes the
  // position after read_content has consumed the document. For {"severity":5} the text reader
  // reports column 13, the value, and the buffered one 14, the closing brace. The buffered reader
  // also takes an empty map as a unit, so {"high":{}} is a valid word only there.
  const Row words[] = {
      {R"({"severity":{"high":{}}})",
       "D: severity.high: invalid type: map, expected unit at line 1 column 20",
       R"(ok {"severity":"high","mode":"sim","quality":"not_inited","kind":"io"})"},
      {R"({"severity":{"high":null}})",
       R"(ok {"severity":"high","mode":"sim","quality":"not_inited","kind":"io"})",
       R"(ok {"severity":"high","mode":"sim","quality":"not_inited","kind":"io"})"},
      {R"({"severity":5})", "S: severity: expected value at line 1 column 13",
       "D: severity: invalid type: integer `5`, expected string or map at line 1 column 14"},
      {R"({"severity":{}})", "S: severity: expected value at line 1 column 14",
       "D: severity: invalid value: map, expected map with a single key at line 1 column 15"},
      {R"({"severity":{"high":null,"low":null}})",
       "S: severity: expected value at line 1 column 25",
       "D: severity: invalid value: map, expected map with a single key at line 1 column 37"},
      {R"({"severity":{"high":1}})",
       "D: severity.high: invalid type: integer `1`, expected unit at line 1 column 21",
       "D: severity.high: invalid type: integer `1`, expected unit at line 1 column 23"},
      {R"({"severity":"hi","mode":"sim"})",
       "D: severity: unknown variant `hi`, expected " + severities + " at line 1 column 16",
       "D: severity: unknown variant `hi`, expected " + severities + " at line 1 column 30"},
      // Content keeps repeats, so the buffered reader meets them.
      {R"({"mode":"sim","mode":"sim"})", "D: duplicate field `mode` at line 1 column 20",
       "D: duplicate field `mode` at line 1 column 27"},
  };
  for (const auto& r : words) {
    EXPECT_EQ(located(record::from_text<Words>(r.in)), r.text) << r.in;
    EXPECT_EQ(content_outcome<Words>(r.in), r.content) << r.in;
  }

  // Five defaults its fourth element but not its fifth, so three elements fail with length 4, the
  // index of the first missing element without a default. Given six, the text reader wants the
  // closing bracket and meets the sixth element at column 22, whereas the buffered reader can
  // count them all and reports 6.
  const Row arrays[] = {
      {R"(["n","d","g","u","a","x"])", "S: trailing characters at line 1 column 22",
       "D: invalid length 6, expected 5 elements in sequence at line 1 column 25"},
      {R"(["n","d","g"])",
       "D: invalid length 4, expected struct Five with 5 elements at line 1 column 13",
       "D: invalid length 4, expected struct Five with 5 elements at line 1 column 13"},
      {R"(["n",5])", "D: [1]: invalid type: integer `5`, expected a string at line 1 column 6",
       "D: [1]: invalid type: integer `5`, expected a string at line 1 column 7"},
  };
  for (const auto& r : arrays) {
    EXPECT_EQ(located(record::from_text<Five>(r.in)), r.text) << r.in;
    EXPECT_EQ(content_outcome<Five>(r.in), r.content) << r.in;
  }
  // Content holds y in source order, b before a; the nested keys come out sorted once y has become
  // a kept value.
  EXPECT_EQ(content_outcome<Keeper>(R"({"id":"a","x":[1],"y":{"b":1,"a":2}})"),
            R"(ok {"id":"a","x":[1],"y":{"a":2,"b":1}})");
  // Keeper keeps undeclared keys and is refused as an array, even though the one element would fit
  // id.
  EXPECT_EQ(content_outcome<Keeper>(R"(["a"])"),
            "D: invalid type: sequence, expected struct Keeper at line 1 column 5");
}

// Content that came from no text gives messages without a position.
TEST(RecordBuffered, NoPositionWithoutText) {
  // Spot has three keys and the array four elements. No position is passed to from_content, so the
  // message ends after the length.
  EXPECT_EQ(located(record::from_content<Spot>(record::Content(record::Content::Array{
                record::Content(std::string("a")), record::Content(std::uint64_t{1}),
                record::Content(), record::Content(true)}))),
            "D: invalid length 4, expected 3 elements in sequence");
  // Content::Object is a list of pairs and can hold the same key twice, so the reader itself has
  // to refuse the second id.
  auto single = record::from_content<Keeper>(record::Content(record::Content::Object{
      {"id", record::Content(std::string("a"))}, {"id", record::Content(std::string("b"))}}));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().text(), "duplicate field `id`");
  EXPECT_FALSE(single.error().position());
}

// An untagged value whose shapes are a word or a record, each tried through
// the buffered reader: its word form is taken, a repeated key is not.
struct Mark {
  std::variant<quarn_core::alarm::AlarmSeverity, Spot> v;
};
// Returns the first shape that reads without error, or nullopt when neither does. The errors of
// the failed attempts are dropped, which is why {"id":"s","id":"t"} is reported as matching no
// variant and not as a duplicate field. c is const, so the second attempt sees the same value as
// the first.
std::optional<Mark> mark_from(const record::Content& c) {
  if (auto w = record::from_content<quarn_core::alarm::AlarmSeverity>(c)) return Mark{*w};
  if (auto s = record::from_content<Spot>(c)) return Mark{*s};
  return std::nullopt;
}
// Writes the held alternative in its own plain form, so a mark read from {"high":{}} goes out as
// "high".
json::Value mark_to(const Mark& m) {
  return std::visit([](const auto& x) { return record::to_value(x); }, m.v);
}
// The std::type_identity parameter ties this overload to Mark's namespace, so an unqualified call
// finds it by argument-dependent lookup; in another namespace it would not be found that way. The
// string is the name shown in the no-match message.
constexpr record::UntaggedTable<Mark> untagged_table(std::type_identity<Mark>) {
  return {"Mark", &mark_from, &mark_to};
}
// Gives Mark a key to stand under, so the rows also show the path and a position inside the
// document.
struct Marked {
  Mark mark;
};
constexpr auto record_table(std::type_identity<Marked>) {
  return record::table<Marked>("Marked", record::required("mark", &Marked::mark));
}

TEST(RecordBuffered, UntaggedShapesReadThroughIt) {
  const std::string miss = "D: mark: data did not match any variant of untagged enum Mark";
  struct Row {
    std::string in, out;
  };
  // A failed match is placed where the mark value ended, not the document: ["s",2,3,4] starts at
  // column 9 and ends at 19, one before the closing brace. With three elements the array reads as
  // a Spot, whose null y is left out of the output.
  const Row rows[] = {
      {R"({"mark":"high"})", R"(ok {"mark":"high"})"},
      {R"({"mark":{"high":{}}})", R"(ok {"mark":"high"})"},
      {R"({"mark":["s",2,null]})", R"(ok {"mark":{"id":"s","x":2.0}})"},
      {R"({"mark":["s",2,3,4]})", miss + " at line 1 column 19"},
      {R"({"mark":{"id":"s","id":"t"}})", miss + " at line 1 column 27"},
      {R"({"mark":5})", miss + " at line 1 column 9"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(located(record::from_text<Marked>(r.in)), r.out) << r.in;
  }
}

// The path names the failing value from the top down; the record's own faults
// name no key of their own.
TEST(RecordPaths, NameTheFailingValueInEveryReader) {
  struct Row {
    std::string in, text, value;
  };
  // A step with no key yet prints as a question mark: after "id":"a" the next key has not been
  // read, so the missing comma is at spots[0].?. In a list the next index is already known, hence
  // list[1] for [1 2]. A key that has been read is named even when its colon is missing, as text
  // is.
  const Row rows[] = {
      {R"({"spots":[{"id":"a"},{"id":5}]})",
       "D: spots[1].id: invalid type: integer `5`, expected a string at line 1 column 28",
       "D: spots[1].id: invalid type: integer `5`, expected a string"},
      {R"({"spots":[{"id":"a"},{}]})", "D: spots[1]: missing field `id` at line 1 column 23",
       "D: spots[1]: missing field `id`"},
      {R"({"spots":[{"id":"a","id":"b"}]})",
       "D: spots[0]: duplicate field `id` at line 1 column 24", ""},
      {R"({"spots":[["a",1,2,3]]})", "S: spots[0]: trailing characters at line 1 column 20",
       "D: spots[0]: invalid length 4, expected fewer elements in array"},
      {R"({"spots":[["a","x"]]})",
       R"(D: spots[0][1]: invalid type: string "x", expected f64 at line 1 column 18)",
       R"(D: spots[0][1]: invalid type: string "x", expected f64)"},
      {R"({"labels":{"k":5}})",
       "D: labels.k: invalid type: integer `5`, expected a string at line 1 column 16",
       "D: labels.k: invalid type: integer `5`, expected a string"},
      {R"({"list":[1,-1]})",
       "D: list[1]: invalid value: integer `-1`, expected u16 at line 1 column 13",
       "D: list[1]: invalid value: integer `-1`, expected u16"},
      {R"({"severity":{"high":1}})",
       "D: severity.high: invalid type: integer `1`, expected unit at line 1 column 21",
       "D: severity.high: invalid type: integer `1`, expected unit"},
      {R"({"range":[1]})",
       "D: range: invalid length 1, expected an array of length 2 at line 1 column 12",
       "D: range: invalid length 1, expected an array of length 2"},
      {R"(["t",true,300])", "D: [2]: invalid value: integer `300`, expected u8 at line 1 column 13",
       "D: [2]: invalid value: integer `300`, expected u8"},
      {"5", "D: invalid type: integer `5`, expected struct Kinds at line 1 column 1",
       "D: invalid type: integer `5`, expected struct Kinds"},
      // Escaped keys still name the failure after their value was decoded.
      {R"({"spo\u0074s":[{"i\u0064":"x\ty","x":"q"}]})",
       R"(D: spots[0].x: invalid type: string "q", expected f64 at line 1 column 40)",
       R"(D: spots[0].x: invalid type: string "q", expected f64)"},
      // Text only: faults of the JSON itself.
      {R"({"zz":[1,}], "text":"a"})", "S: zz: expected value at line 1 column 10", ""},
      {R"({"list":[1 2]})", "S: list[1]: expected `,` or `]` at line 1 column 12", ""},
      {R"({"spots":[{"id":"a" "x":1}]})", "S: spots[0].?: expected `,` or `}` at line 1 column 21",
       ""},
      {R"({"spots":[{"id":"a")", "S: spots[0].?: EOF while parsing an object at line 1 column 19",
       ""},
      {R"({"text":"a" 1})", "S: expected `,` or `}` at line 1 column 13", ""},
      {R"({"text" 1})", "S: text: expected `:` at line 1 column 9", ""},
      {R"({"any":[[[)", "S: any: EOF while parsing a list at line 1 column 10", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(located(record::from_text<Kinds>(r.in)), r.text) << r.in;
    // An empty value skips the value reader. json::parse keeps the last of repeated keys, so the
    // duplicate id is gone before the record is read, and malformed text would stop at the
    // ASSERT_TRUE below.
    if (!r.value.empty()) {
      auto v = json::parse(r.in);
      ASSERT_TRUE(v) << r.in;
      EXPECT_EQ(located(record::from_value<Kinds>(std::move(*v))), r.value) << r.in;
    }
  }
}

TEST(RecordPaths, Text) {
  using record::PathStep;
  const std::vector<PathStep> path = {PathStep::of_key("tags"), PathStep::of_index(2),
                                      PathStep::of_key("kind")};
  EXPECT_EQ(record::path_text(path), "tags[2].kind");
  EXPECT_EQ(record::path_text({PathStep::of_index(0), PathStep::unnamed()}), "[0].?");
  // A lone unnamed step gives an empty path and no question mark, so located puts no prefix in
  // front of the message.
  EXPECT_EQ(record::path_text({PathStep::unnamed()}), "");
  EXPECT_EQ(record::path_text({}), "");
}

}  // namespace
