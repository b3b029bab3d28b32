/*
 * Checks how tag definitions turn into JSON and back, down to the exact wording and position of
 * refusals. The table test sends one input through two readers, one working on the text directly
 * and one on buffered content, and compares both outcomes as strings. The later tests use typed
 * values: a fully set tag and a bare one are written to text or to a JSON value and read back for
 * equality. The last test covers floats that JSON cannot express, which are written as null and so
 * need a check before saving.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "core/record/record.hpp"
#include "core/tag_table/tag_def.hpp"
#include "record_fixtures.hpp"

namespace {

namespace json = quarn_core::json;
namespace record = quarn_core::record;
using quarn_core::screen::PointValue;
using quarn_core::tag_table::TagDef;

using record_fixtures::located;

// Reduces an outcome to one string: "ok " and the compact JSON of the tag, or "D: " or "S: " with
// the path, message and position of the refusal. Reading and writing are thus tested together by
// one comparison.
std::string from_text(std::string_view in) { return located(record::from_text<TagDef>(in)); }

// "ok" and the fifteen keys of a default tag named T1, with `after_offset`
// spliced in after `offset` and `at_end` before the closing brace.
std::string t1(std::string_view after_offset = "", std::string_view at_end = "") {
  // The order of the keys is part of the expectation. lo, hi and sp belong between unit and scale,
  // where neither argument reaches, so the row that sets them replaces text instead.
  std::string s = R"(ok {"name":"T1","desc":"","group":"默认分组","kind":"io","data_type":"float",)"
                  R"("access":"read_only","unit":"","scale":1.0,"offset":0.0)";
  s += after_offset;
  s += R"(,"channel_id":"","device":"","address":"","poll_interval_ms":1000,)"
       R"("collect_mode":"auto","expression":"")";
  s += at_end;
  s += "}";
  return s;
}

// The prefix is 13 characters long, so key_value starts at column 14. That gives the columns in
// the table: `"scale":null` has 12 characters and ends at 13 + 12 = 25, where its refusal is
// reported.
std::string tag_with(std::string_view key_value) {
  return std::string(R"({"name":"T1",)") + std::string(key_value) + "}";
}

struct TagRow {
  std::string in;
  std::string text;      // outcome of the text reader
  std::string buffered;  // of the buffered reader; empty: the same, positioned at the end
};

TEST(TagRecord, ReadsAndWritesCompact) {
  const std::string kinds = "expected one of `io`, `internal`, `calc`, `system`";
  const std::string types = "expected one of `float`, `int`, `bool`, `string`";
  // Unknown keys are skipped even when repeated, and key names are case-sensitive: "Name" does not
  // stand for "name". The array form takes values in declared order and lets missing ones at the
  // end default, so ["T1"] equals {"name":"T1"}. A null inside the array follows the same rule as
  // under a key: accepted for lo, hi, sp, decimals and initial_value, refused elsewhere. The
  // counts given to replace() are the lengths of the text taken out, such as 11 for `"scale":1.0`.
  const TagRow rows[] = {
      {R"({"name":"T1"})", t1(), ""},
      {R"(["T1"])", t1(), ""},
      {R"({"Name":"X","id":"x","name":"T1","id":1})", t1(), ""},
      {R"({"Name":"T1"})", "D: missing field `name` at line 1 column 13", ""},
      {"{}", "D: missing field `name` at line 1 column 2", ""},
      {"[]", "D: invalid length 0, expected struct TagDef with 20 elements at line 1 column 2", ""},
      {"7", "D: invalid type: integer `7`, expected struct TagDef at line 1 column 1", ""},
      // Null is no value only in the five optional keys.
      {R"({"name":null})", "D: name: invalid type: null, expected a string at line 1 column 12",
       ""},
      {tag_with(R"("group":null)"),
       "D: group: invalid type: null, expected a string at line 1 column 25", ""},
      {tag_with(R"("scale":null)"), "D: scale: invalid type: null, expected f64 at line 1 column 25",
       ""},
      {tag_with(R"("poll_interval_ms":null)"),
       "D: poll_interval_ms: invalid type: null, expected u64 at line 1 column 36", ""},
      {tag_with(R"("lo":null,"hi":null,"sp":null,"decimals":null,"initial_value":null)"), t1(), ""},
      // Numbers: floats take integers, integers are range-checked by width.
      {tag_with(R"("scale":2,"lo":-5,"hi":1e3,"sp":0.1)"),
       t1().replace(t1().find(R"("scale":1.0)"), 11,
                    R"("lo":-5.0,"hi":1000.0,"sp":0.1,"scale":2.0)"),
       ""},
      {tag_with(R"("decimals":7)"), t1(R"(,"decimals":7)"), ""},
      {tag_with(R"("decimals":256)"),
       "D: decimals: invalid value: integer `256`, expected u8 at line 1 column 27", ""},
      {tag_with(R"("decimals":-1)"),
       "D: decimals: invalid value: integer `-1`, expected u8 at line 1 column 26", ""},
      {tag_with(R"("decimals":2.0)"),
       "D: decimals: invalid type: floating point `2.0`, expected u8 at line 1 column 27", ""},
      {tag_with(R"("poll_interval_ms":250)"), t1().replace(t1().find("1000"), 4, "250"), ""},
      {tag_with(R"("poll_interval_ms":-1)"),
       "D: poll_interval_ms: invalid value: integer `-1`, expected u64 at line 1 column 34", ""},
      {tag_with(R"("scale":"2")"),
       R"(D: scale: invalid type: string "2", expected f64 at line 1 column 24)", ""},
      // Words are exact; the one-key object with null under it is a word too.
      {tag_with(R"("kind":"calc")"), t1().replace(t1().find(R"("io")"), 4, R"("calc")"), ""},
      {tag_with(R"("kind":{"calc":null})"), t1().replace(t1().find(R"("io")"), 4, R"("calc")"), ""},
      {tag_with(R"("kind":"Calc")"),
       "D: kind: unknown variant `Calc`, " + kinds + " at line 1 column 26", ""},
      {tag_with(R"("kind":"IO")"), "D: kind: unknown variant `IO`, " + kinds + " at line 1 column 24",
       ""},
      {tag_with(R"("data_type":"Float")"),
       "D: data_type: unknown variant `Float`, " + types + " at line 1 column 32", ""},
      {tag_with(R"("access":"read-write")"),
       "D: access: unknown variant `read-write`, expected `read_only` or `read_write` "
       "at line 1 column 34",
       ""},
      {tag_with(R"("collect_mode":"on-demand")"),
       "D: collect_mode: unknown variant `on-demand`, expected one of `auto`, `proactive`, "
       "`reactive`, "
       "`on_demand` at line 1 column 39",
       ""},
      {tag_with(R"("kind":null)"), "S: kind: expected value at line 1 column 21",
       "D: kind: invalid type: null, expected string or map at line 1 column 25"},
      // The buffered reader also takes an empty object under the word.
      {tag_with(R"("kind":{"calc":{}})"),
       "D: kind.calc: invalid type: map, expected unit at line 1 column 28",
       t1().replace(t1().find(R"("io")"), 4, R"("calc")")},
      // The initial value: boolean, number (as a float) or text; null is none.
      {tag_with(R"("initial_value":5)"), t1("", R"(,"initial_value":5.0)"), ""},
      {tag_with(R"("initial_value":"on")"), t1("", R"(,"initial_value":"on")"), ""},
      {tag_with(R"("initial_value":false)"), t1("", R"(,"initial_value":false)"), ""},
      {tag_with(R"("initial_value":[1])"),
       "D: initial_value: data did not match any variant of untagged enum PointValue at line 1 "
       "column 32",
       ""},
      {tag_with(R"("initial_value":{"v":1})"),
       "D: initial_value: data did not match any variant of untagged enum PointValue at line 1 "
       "column 36",
       ""},
      // Array form: twenty values at most, defaults from the end.
      {R"(["T1","出口压力","泵站","calc","int","read_write","MPa",0,10,null,0.5,-1,2,)"
       R"("ch1","P-101","40001",500,"on_demand","[a]*2",true])",
       R"(ok {"name":"T1","desc":"出口压力","group":"泵站","kind":"calc","data_type":"int",)"
       R"("access":"read_write","unit":"MPa","lo":0.0,"hi":10.0,"scale":0.5,"offset":-1.0,)"
       R"("decimals":2,"channel_id":"ch1","device":"P-101","address":"40001",)"
       R"("poll_interval_ms":500,"collect_mode":"on_demand","expression":"[a]*2",)"
       R"("initial_value":true})",
       ""},
      {R"(["T1","","","io","float","read_only","",null,null,null,1,0,null,"","","",1,"auto","",)"
       R"(null,0])",
       "S: trailing characters at line 1 column 91",
       "D: invalid length 21, expected 20 elements in sequence at line 1 column 92"},
      {R"(["T1","",null])", "D: [2]: invalid type: null, expected a string at line 1 column 13",
       ""},
  };
  for (const auto& r : rows) {
    // The text reader reports where it stopped, which may be before the end of the input. With 21
    // array values it stops at the extra one, in column 91, while the buffered reader has the full
    // count and names it.
    EXPECT_EQ(from_text(r.in), r.text) << r.in;
    std::string want = r.buffered;
    // An empty column means the same message, moved to the end of the input. For `"group":null`
    // the text reader says column 25; the whole input has 13 + 12 + 1 = 26 characters, so the
    // buffered reader must say 26. An "ok" outcome has no position and stays as it is.
    if (want.empty()) {
      want = r.text;
      if (const auto at = want.find(" at line "); at != std::string::npos) {
        want.resize(at);
        // size() counts bytes, which equals the column here because the rows with non-ASCII text
        // succeed and carry no position.
        want += " at line 1 column " + std::to_string(r.in.size());
      }
    }
    EXPECT_EQ(record_fixtures::content_outcome<TagDef>(r.in), want) << r.in;
  }
}

// A list of tags (the tag file) fails whole at its first bad element.
TEST(TagRecord, ListFailsAtFirstBadElement) {
  EXPECT_EQ(located(record::from_text<std::vector<TagDef>>("[]")), "ok []");
  // The third element lacks a name and is bad too, but the second is met first and is the one
  // reported. The position counts lines of the input, and column 27 is the closing quote of "x".
  EXPECT_EQ(located(record::from_text<std::vector<TagDef>>(
                "[\n  {\"name\": \"a\"},\n  {\"name\": \"b\", \"kind\": \"x\"},\n  {}\n]")),
            "D: [1].kind: unknown variant `x`, expected one of `io`, `internal`, `calc`, "
            "`system` at line 3 column 27");
  // A missing key has no name in the path, just the index of its element. Column 26 is the brace
  // that closes that element, the first point where the absence is certain.
  EXPECT_EQ(located(record::from_text<std::vector<TagDef>>(R"([{"name":"a"},{"desc":"b"}])")),
            "D: [1]: missing field `name` at line 1 column 26");
  // The wrong outer type is refused before a character is consumed, hence column 0.
  EXPECT_EQ(located(record::from_text<std::vector<TagDef>>(R"({"name":"a"})")),
            "D: invalid type: map, expected a sequence at line 1 column 0");
}

// Sets all twenty fields to something other than their defaults, so a key that is dropped or mixed
// up on the way shows as a difference instead of being hidden by a default.
TagDef full_tag() {
  TagDef t;
  t.name = "L1.PT101";
  // The quotes must come out escaped, while the Chinese characters are written as they are.
  t.desc = "一号泵出口压力 \"主\"";
  t.group = "泵站";
  t.kind = quarn_core::tag_table::TagKind::calc;
  t.data_type = quarn_core::tag_table::DataType::int_;
  t.access = quarn_core::screen::PointAccess::read_write;
  t.unit = "MPa";
  t.lo = -0.5;
  t.hi = 1.6;
  t.sp = 12.5;
  t.scale = 0.001;
  // A whole number in a float field; the writer has to give it a decimal point, "100.0".
  t.offset = 100;
  t.decimals = 3;
  t.channel_id = "gw1";
  t.device = "P-101";
  t.address = "40001";
  t.poll_interval_ms = 250;
  t.collect_mode = quarn_core::tag_table::CollectPolicy::proactive;
  t.expression = "[L1.PT100]/2";
  t.initial_value = PointValue("低");
  return t;
}

// The tag file: pretty, keys in declared order, absent optional keys left out.
TEST(TagRecord, FileTextAndRoundTrips) {
  TagDef bare;
  bare.name = "T0";
  const std::vector<TagDef> tags = {full_tag(), bare};
  const std::string text = record::to_pretty(tags);
  // Compared as exact text, so indentation, key order and number format are all fixed by this
  // literal. The bare tag shows fifteen keys, the full one twenty.
  EXPECT_EQ(text, R"([
  {
    "name": "L1.PT101",
    "desc": "一号泵出口压力 \"主\"",
    "group": "泵站",
    "kind": "calc",
    "data_type": "int",
    "access": "read_write",
    "unit": "MPa",
    "lo": -0.5,
    "hi": 1.6,
    "sp": 12.5,
    "scale": 0.001,
    "offset": 100.0,
    "decimals": 3,
    "channel_id": "gw1",
    "device": "P-101",
    "address": "40001",
    "poll_interval_ms": 250,
    "collect_mode": "proactive",
    "expression": "[L1.PT100]/2",
    "initial_value": "低"
  },
  {
    "name": "T0",
    "desc": "",
    "group": "默认分组",
    "kind": "io",
    "data_type": "float",
    "access": "read_only",
    "unit": "",
    "scale": 1.0,
    "offset": 0.0,
    "channel_id": "",
    "device": "",
    "address": "",
    "poll_interval_ms": 1000,
    "collect_mode": "auto",
    "expression": ""
  }
])");
  // The result is compared with the tags directly, so a failed read also fails the expectation.
  // The three lines cover pretty text, compact text and the in-memory JSON value.
  EXPECT_EQ(record::from_text<std::vector<TagDef>>(text), tags);
  EXPECT_EQ(record::from_text<std::vector<TagDef>>(record::to_compact(tags)), tags);
  EXPECT_EQ(record::from_value<std::vector<TagDef>>(record::to_value(tags)), tags);

  // The null point value is written as null and reads back as no value.
  TagDef null_initial = bare;
  // An initial value that is present but null, as opposed to none at all. The writer keeps the two
  // apart: this one gets a key, the bare tag does not.
  null_initial.initial_value = PointValue();
  // substr(3) removes the leading "ok " so that the rest is plain JSON.
  std::string written = t1("", R"(,"initial_value":null)").substr(3);
  written.replace(written.find("T1"), 2, "T0");
  EXPECT_EQ(record::to_compact(null_initial), written);
  const auto back = record::from_text<TagDef>(record::to_compact(null_initial));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->initial_value, std::nullopt);
  // The round trip is not exact here: the tag that comes back equals `bare`, not `null_initial`.
  EXPECT_EQ(*back, bare);
}

// A float that is not finite is written as null. Where the reader would then
// refuse the file (`scale`, `offset`) the save check names the key; the
// optional floats and a numeric initial value read back as no value instead.
TEST(TagRecord, NonFiniteFloatsBeforeSaving) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<TagDef> tags(5, full_tag());
  EXPECT_EQ(record::non_finite_path(tags), std::nullopt);

  // These four values are all in fields that accept null, so the check lets them pass although
  // they will be lost on the way through the file.
  tags[1].lo = inf;
  tags[1].hi = -inf;
  tags[2].sp = nan;
  tags[4].initial_value = PointValue(nan);
  EXPECT_EQ(record::non_finite_path(tags), std::nullopt);
  // A good read is required before the optional is dereferenced below. Both infinities and the NaN
  // come back as nullopt, and the other fields are not looked at here.
  auto back = record::from_text<std::vector<TagDef>>(record::to_pretty(tags));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ((*back)[1].lo, std::nullopt);
  EXPECT_EQ((*back)[1].hi, std::nullopt);
  EXPECT_EQ((*back)[2].sp, std::nullopt);
  EXPECT_EQ((*back)[4].initial_value, std::nullopt);

  // Two bad values at once: the check names the first in list order, so [3].scale hides [4].offset
  // until it is mended.
  tags[3].scale = inf;
  tags[4].offset = nan;
  EXPECT_EQ(record::non_finite_path(tags), "[3].scale");
  // check_finite turns the path found by non_finite_path into an error, with the path at the start
  // of the message.
  const auto refused = record::check_finite(tags);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "[3].scale is not a finite number");
  // What the check prevents: the written file no longer reads.
  EXPECT_TRUE(located(record::from_text<std::vector<TagDef>>(record::to_compact(tags)))
                  .starts_with("D: [3].scale: invalid type: null, expected f64 at line 1 "));

  // With the first value finite again, the search reaches the next element. Its infinite
  // neighbours in lo and hi are still there and still not reported.
  tags[3].scale = 1;
  EXPECT_EQ(record::non_finite_path(tags), "[4].offset");
  // For a single tag the path has no index, since there is no list around it.
  EXPECT_EQ(record::non_finite_path(tags[4]), "offset");
}

}  // namespace
