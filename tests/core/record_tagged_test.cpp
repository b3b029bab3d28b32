// Internally tagged records: the tag stage over the whole object or array,
// then the variant's keys through the buffered reader.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "record_fixtures.hpp"

namespace {

using namespace record_fixtures;
using quarn_core::alarm::AlarmSeverity;

// The alternative with one key. After the tag its array form takes exactly one value, so
// `["drop"]` is a length 0 fault and `["drop","T1","T2"]` a length 2 fault: the tag itself is not
// counted.
struct Drop {
  std::string name;
};
struct Move {
  std::string from, to;
};
// Mixes required keys with a defaulted word, so one type serves the rows for a missing key
// (`cleanup`), for a null refused as a boolean, and for an absent `severity`, which comes out as
// `low`.
struct Wipe {
  std::string id;
  bool cleanup = false;
  AlarmSeverity severity = AlarmSeverity::low;
};
// The argument is a bare type tag that selects the overload; no object of the record type is read
// through it.
constexpr auto record_table(std::type_identity<Drop>) {
  return record::table<Drop>("Drop", record::required("name", &Drop::name));
}
// Key order matters, because the array form fills the fields in this order after the tag. In
// `["move","A",5]` the tag is element 0, `from` takes element 1 and `to` fails on element 2, hence
// the path `[2]`.
constexpr auto record_table(std::type_identity<Move>) {
  return record::table<Move>("Move", record::required("from", &Move::from),
                             record::required("to", &Move::to));
}
constexpr auto record_table(std::type_identity<Wipe>) {
  return record::table<Wipe>("Wipe", record::required("id", &Wipe::id),
                             record::required("cleanup", &Wipe::cleanup),
                             record::defaulted("severity", &Wipe::severity));
}

// Inheriting the constructors lets an alternative convert straight to Act, while `index()` and
// `std::get` still work through the base. The alternatives stand in the same order as the entries
// of the tagged table, and a test below relies on Wipe being index 2.
struct Act : std::variant<Drop, Move, Wipe> {
  using variant::variant;
};
constexpr auto tagged_table(std::type_identity<Act>) {
  // `kind` is the tag key. In an entry the first string is the word matched in the input, case
  // included, and the second is the name shown in messages such as `Act::Drop`. The order of
  // entries is also the order of the words in an unknown variant message.
  return record::tagged<Act>("Act", "kind", record::variant<Drop>("drop", "Drop"),
                             record::variant<Move>("move", "Move"),
                             record::variant<Wipe>("wipe", "Wipe"));
}

// An action inside an enclosing record, as a stored plan holds it.
struct Plan {
  std::string id;
  // A default Plan holds an empty Drop here, since std::variant starts out with its first
  // alternative.
  Act action;
};
constexpr auto record_table(std::type_identity<Plan>) {
  return record::table<Plan>("Plan", record::required("id", &Plan::id),
                             record::required("action", &Plan::action));
}

const std::string kWords = "one of `drop`, `move`, `wipe`";

// Takes the second route to an Act: the text is parsed to a Value, which is then moved into the
// record reader. A parse error gets its own prefix so that it cannot pass for a record error.
std::string value_located(std::string_view in) {
  auto v = json::parse(in);
  if (!v) return "parse failed: " + v.error().text();
  return located(record::from_value<Act>(std::move(*v)));
}

TEST(RecordTagged, TagStageAndVariantKeys) {
  struct Row {
    // An empty `value` means that only the text route is checked. Rows use it where the two routes
    // cannot agree: malformed JSON, which does not become a Value, and repeated keys, which
    // parsing has already merged away.
    std::string in, text, value;  // value: the same input read from a Value, no position
  };
  const std::string wipe = R"(ok {"kind":"wipe","id":"s1","cleanup":true,"severity":"low"})";
  // Columns tell the stages apart. `{"kind":5}` fails on the tag at column 9, the 5 itself. In
  // `{"kind":"wipe","id":"c1","cleanup":null}` the tag is good, so the null at columns 36 to 39 is
  // reported at column 40, the closing brace. A map given as the tag is reported at column 8, just
  // before its opening brace.
  const Row rows[] = {
      // The tag may stand anywhere; other kinds' keys and unknown keys are skipped.
      {R"({"id":"s1","cleanup":true,"kind":"wipe"})", wipe, wipe},
      {R"({"kind":"wipe","name":"x","cleanup":true,"id":"s1","note":[1]})", wipe, wipe},
      {R"({"kind":"move","from":"A","to":"B","note":1})",
       R"(ok {"kind":"move","from":"A","to":"B"})", R"(ok {"kind":"move","from":"A","to":"B"})"},
      // Variant keys go through the buffered reader: its word form is accepted.
      {R"({"kind":"wipe","id":"s1","cleanup":true,"severity":{"high":{}}})",
       R"(ok {"kind":"wipe","id":"s1","cleanup":true,"severity":"high"})",
       R"(ok {"kind":"wipe","id":"s1","cleanup":true,"severity":"high"})"},
      // The array form: the tag, then the variant's values.
      {R"(["drop","T1"])", R"(ok {"kind":"drop","name":"T1"})",
       R"(ok {"kind":"drop","name":"T1"})"},
      {R"(["drop"])",
       "D: invalid length 0, expected struct variant Act::Drop with 1 element at line 1 column 8",
       "D: invalid length 0, expected struct variant Act::Drop with 1 element"},
      {R"(["move","A"])",
       "D: invalid length 1, expected struct variant Act::Move with 2 elements at line 1 column 12",
       "D: invalid length 1, expected struct variant Act::Move with 2 elements"},
      {R"(["drop","T1","T2"])",
       "D: invalid length 2, expected 1 element in sequence at line 1 column 18",
       "D: invalid length 2, expected 1 element in sequence"},
      {R"(["move","A",5])",
       "D: [2]: invalid type: integer `5`, expected a string at line 1 column 14",
       "D: [2]: invalid type: integer `5`, expected a string"},
      {"[]", "D: missing field `kind` at line 1 column 2", "D: missing field `kind`"},
      {"[5]", "D: [0]: invalid type: integer `5`, expected variant identifier at line 1 column 2",
       "D: [0]: invalid type: integer `5`, expected variant identifier"},
      // The tag itself.
      {R"({"kind":5})",
       "D: kind: invalid type: integer `5`, expected variant identifier at line 1 column 9",
       "D: kind: invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":{"drop":null}})",
       "D: kind: invalid type: map, expected variant identifier at line 1 column 8",
       "D: kind: invalid type: map, expected variant identifier"},
      {R"({"name":"T1"})", "D: missing field `kind` at line 1 column 13",
       "D: missing field `kind`"},
      {R"({"kind":"drop","name":"T1","kind":"drop"})",
       "D: duplicate field `kind` at line 1 column 33", ""},
      // An unknown word fails at once, before the malformed rest is seen.
      {R"({"kind":"push","x":[})",
       "D: kind: unknown variant `push`, expected " + kWords + " at line 1 column 14", ""},
      {R"({"kind":"Drop","name":"T1"})",
       "D: kind: unknown variant `Drop`, expected " + kWords + " at line 1 column 14",
       "D: kind: unknown variant `Drop`, expected " + kWords},
      // Variant stage: positioned where the tagged object ended.
      {R"({"kind":"wipe","id":"c1","cleanup":null})",
       "D: cleanup: invalid type: null, expected a boolean at line 1 column 40",
       "D: cleanup: invalid type: null, expected a boolean"},
      {R"({"kind":"wipe","id":"s1"})", "D: missing field `cleanup` at line 1 column 25",
       "D: missing field `cleanup`"},
      {R"({"kind":"drop","name":"a","name":"b"})", "D: duplicate field `name` at line 1 column 37",
       ""},
      {R"({"kind":"drop","name":{"a":[}})", "S: name: expected value at line 1 column 29", ""},
      // Neither object nor array.
      {"5", "D: invalid type: integer `5`, expected internally tagged enum Act at line 1 column 1",
       "D: invalid type: integer `5`, expected internally tagged enum Act"},
      {R"("drop")",
       R"(D: invalid type: string "drop", expected internally tagged enum Act at line 1 column 6)",
       R"(D: invalid type: string "drop", expected internally tagged enum Act)"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(located(record::from_text<Act>(r.in)), r.text) << r.in;
    if (!r.value.empty()) {
      EXPECT_EQ(value_located(r.in), r.value) << r.in;
    }
  }
}

// Inside an enclosing record: the variant's faults sit at the end of the
// tagged object, not of the document, and carry the enclosing key.
TEST(RecordTagged, NestedPositionsAndPaths) {
  // The tagged object opens at column 20 and is 40 characters long, so its closing brace is column
  // 59. The `zz` key behind it proves that the position is not the end of the document.
  EXPECT_EQ(located(record::from_text<Plan>(
                R"({"id":"p","action":{"kind":"wipe","id":"c1","cleanup":null},"zz":[1,2,3]})")),
            "D: action.cleanup: invalid type: null, expected a boolean at line 1 column 59");
  // A tag fault keeps the place of the tag value: the 5 is the ninth character of an object that
  // opens at column 20, which gives column 28.
  EXPECT_EQ(
      located(record::from_text<Plan>(R"({"id":"p","action":{"kind":5,"id":"c1"}})")),
      "D: action.kind: invalid type: integer `5`, expected variant identifier at line 1 column 28");
  // The inner array closes at column 27, yet the fault is expected at 28, the closing brace of the
  // Plan.
  EXPECT_EQ(content_outcome<Plan>(R"({"id":"p","action":["drop"]})"),
            "D: action: invalid length 0, expected struct variant Act::Drop with 1 element at line "
            "1 column 28");
  EXPECT_EQ(located(record::from_text<Plan>(R"(["p",["drop","T1"]])")),
            R"(ok {"id":"p","action":{"kind":"drop","name":"T1"}})");
}

TEST(RecordTagged, WrittenTagFirst) {
  // Wipe has no `kind` member: the word comes from the alternative held and is written ahead of
  // the variant's own keys.
  const Act a = Wipe{"ch1", false, AlarmSeverity::high};
  EXPECT_EQ(record::to_compact(a),
            R"({"kind":"wipe","id":"ch1","cleanup":false,"severity":"high"})");
  const auto back = record::from_text<Act>(record::to_compact(a));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->index(), 2u);
  EXPECT_EQ(std::get<Wipe>(*back).id, "ch1");
  // The Value form sorts its keys, so here the tag lands between `from` and `to`.
  EXPECT_EQ(json::to_compact(record::to_value(Act{Move{"A", "B"}})),
            R"({"from":"A","kind":"move","to":"B"})");
}

}  // namespace
