/*
 * Checks how alarm rules and acknowledgement requests are read from JSON and written back. The
 * same input goes through several readers: straight from text, from a parsed value, and from
 * buffered content, which differ in error positions and in a few inputs they accept. Outcomes are
 * compared as strings, either "ok " with the compact written form or a letter, D for data and S
 * for syntax, with the message. Most rule inputs come from one helper that puts the member under
 * test before the required keys, and a matching minimal rule supplies the expected record.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/alarm/ack_req.hpp"
#include "core/alarm/rule.hpp"
#include "record_fixtures.hpp"
#include "record_rows.hpp"

namespace {

using namespace record_fixtures;
using quarn_core::alarm::AckReq;
using quarn_core::alarm::AlarmCondition;
using quarn_core::alarm::AlarmRule;
using quarn_core::alarm::AlarmSeverity;

// The varying key first, so that an error column is the length of the row's
// own prefix; the four required keys follow.
std::string rule(std::string_view extra) {
  // The member must not be empty, since a comma follows it. With "group":null the text up to the
  // null is 13 bytes long, so the error stands at column 13. The fixed tail adds 45 bytes, which
  // the buffered columns further down include.
  return "{" + std::string(extra) + R"(,"id":"r","name":"n","tag":"t","threshold":1})";
}

// Holds the same four values as the tail of rule(), with the other members left at their initial
// values. The two must change together, or the rows that compare against this record fail.
AlarmRule minimal_rule() {
  AlarmRule r;
  r.id = "r";
  r.name = "n";
  r.tag = "t";
  r.threshold = 1.0;
  return r;
}

// The two device ids are unset and therefore not written, which leaves 16 of the 18 members. The
// integer 80 of the input comes out as 80.0 because threshold is a double.
constexpr std::string_view kMinimalCompact =
    R"({"id":"r1","name":"n","tag":"t","condition":"high","threshold":80.0,"deadband":0.0,)"
    R"("delay_sec":0,"severity":"medium","group":"工艺越限","message":"","enabled":true,)"
    R"("device_name":"","suppress_statuses":["stop","standby","changeover","maint","fault",)"
    R"("offline"],"snapshot_tags":[],"notify_after_min":0,"notify_cooldown_min":30})";

TEST(AlarmRuleRecord, RequiredKeysOnlyWriteSixteenKeysInOrder) {
  const std::string in = R"({"id":"r1","name":"n","tag":"t","threshold":80})";
  // Both readers must fill in the same defaults, so one expected text serves for the two.
  EXPECT_EQ(text_outcome<AlarmRule>(in), "ok " + std::string(kMinimalCompact));
  EXPECT_EQ(value_outcome<AlarmRule>(in), "ok " + std::string(kMinimalCompact));
  // Members initialise like absent keys, so a rule built in code writes the same.
  AlarmRule built;
  built.id = "r1";
  built.name = "n";
  built.tag = "t";
  built.threshold = 80;
  EXPECT_EQ(record::to_compact(built), kMinimalCompact);
}

TEST(AlarmRuleRecord, KeysInBothReaders) {
  // A row gives the input, a change to apply to the minimal rule for the expected record, and the
  // error when reading fails. An empty change goes with the failing rows. Columns count bytes: the
  // two Chinese characters of the severity row take six, as many as urgent, and both errors stand
  // at column 20.
  const record_rows::Row<AlarmRule> rows[] = {
      {R"({"id":"r","name":"n","tag":"t"})",
       {},
       "D: missing field `threshold` at line 1 column 31"},
      {R"({"name":"n","tag":"t"})", {}, "D: missing field `id` at line 1 column 22"},
      {R"("x")",
       {},
       R"(D: invalid type: string "x", expected struct AlarmRule at line 1 column 3)"},
      // Absent lists take the defaults; a given empty list stays empty.
      {rule(R"("suppress_statuses":[])"), [](AlarmRule& r) { r.suppress_statuses.clear(); }},
      {rule(R"("snapshot_tags":["a","b"])"),
       [](AlarmRule& r) {
         r.snapshot_tags = {"a", "b"};
       }},
      // Only the device ids take null.
      {rule(R"("device_screen_id":null)"), [](AlarmRule&) {}},
      {rule(R"("device_unit_id":"")"), [](AlarmRule& r) { r.device_unit_id = ""; }},
      {rule(R"("group":null)"), {}, "D: invalid type: null, expected a string at line 1 column 13"},
      {rule(R"("device_name":null)"),
       {},
       "D: invalid type: null, expected a string at line 1 column 19"},
      {rule(R"("enabled":null)"),
       {},
       "D: invalid type: null, expected a boolean at line 1 column 15"},
      // Words exactly, lower case; the lenient severity reading plays no part.
      {rule(R"("severity":"critical")"),
       [](AlarmRule& r) { r.severity = AlarmSeverity::critical; }},
      {rule(R"("severity":"urgent")"),
       {},
       "D: unknown variant `urgent`, expected one of `low`, `medium`, `high`, `critical` at line 1 "
       "column 20"},
      {rule(R"("severity":"High")"),
       {},
       "D: unknown variant `High`, expected one of `low`, `medium`, `high`, `critical` at line 1 "
       "column 18"},
      {rule(R"("severity":"严重")"),
       {},
       "D: unknown variant `严重`, expected one of `low`, `medium`, `high`, `critical` at line 1 "
       "column 20"},
      {rule(R"("condition":"gt")"),
       {},
       "D: unknown variant `gt`, expected one of `high`, `low`, `equal`, `not_equal` at line 1 "
       "column 17"},
      {rule(R"("condition":{"not_equal":null})"),
       [](AlarmRule& r) { r.condition = AlarmCondition::not_equal; }},
      // The three counters are u32; the two floats take any number.
      {rule(R"("delay_sec":4294967295)"), [](AlarmRule& r) { r.delay_sec = 4294967295u; }},
      {rule(R"("delay_sec":4294967296)"),
       {},
       "D: invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
      {rule(R"("delay_sec":-1)"),
       {},
       "D: invalid value: integer `-1`, expected u32 at line 1 column 15"},
      {rule(R"("delay_sec":1.5)"),
       {},
       "D: invalid type: floating point `1.5`, expected u32 at line 1 column 16"},
      {rule(R"("notify_cooldown_min":0)"), [](AlarmRule& r) { r.notify_cooldown_min = 0; }},
      {rule(R"("deadband":-2)"), [](AlarmRule& r) { r.deadband = -2.0; }},
      {rule(R"("deadband":"2")"),
       {},
       R"(D: invalid type: string "2", expected f64 at line 1 column 15)"},
      // An undeclared key is skipped and not kept.
      {rule(R"("priority":{"level":[1,2]})"), [](AlarmRule&) {}},
      // Array form: id, name, tag, condition, threshold, …
      {R"(["a","b"])",
       {},
       "D: invalid length 2, expected struct AlarmRule with 18 elements at line 1 column 9"},
      {R"(["a","b","c"])",
       {},
       "D: invalid length 4, expected struct AlarmRule with 18 elements at line 1 column 13"},
      {R"(["a","b","c","low"])",
       {},
       "D: invalid length 4, expected struct AlarmRule with 18 elements at line 1 column 19"},
      {R"(["a","b","c","low",10])",
       [](AlarmRule& r) {
         // Five elements reach threshold, the last required position, and the rest take their
         // defaults. In the failing rows above, the length named is the index of the first
         // required element that is missing: with three elements, condition falls back to its
         // default and threshold, at index 4, cannot, so the message says 4.
         r.id = "a";
         r.name = "b";
         r.tag = "c";
         r.condition = AlarmCondition::low;
         r.threshold = 10.0;
       }},
      {R"(["r","n","t","high",1,0,0,"medium","g","m",true,null,"u"])",
       [](AlarmRule& r) {
         // The null in twelfth place leaves device_screen_id unset, and the thirteenth element is
         // device_unit_id. The other elements equal the minimal rule's values, so these three
         // changes are enough.
         r.group = "g";
         r.message = "m";
         r.device_unit_id = "u";
       }},
  };
  record_rows::expect_rows<AlarmRule>(rows, minimal_rule());
}

// A repeated key is refused while reading text, before its second value.
TEST(AlarmRuleRecord, RepeatedKeyInText) {
  // The second key ends at byte 36: 10 bytes up to the first tag value, 9 for id, 11 for name, and
  // 6 for the comma and the repeated key.
  EXPECT_EQ(text_outcome<AlarmRule>(rule(R"("tag":"x")")),
            "D: duplicate field `tag` at line 1 column 36");
  // Case makes another key: the lower-case one is taken, the other skipped.
  auto r = record::from_text<AlarmRule>(rule(R"("Severity":"low","severity":"high")"));
  // Ends the test on a failed read, since the next line dereferences the result.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->severity, AlarmSeverity::high);
}

// A change plan's rule is buffered first: its errors stand where the buffered
// value ends, and a word that is not a string is a data fault there, not a
// syntax one. Both readers name the failing key's path.
TEST(AlarmRuleRecord, BufferedReaderAndPaths) {
  struct Row {
    std::string in, text, buffered;
  };
  const std::string severities = "one of `low`, `medium`, `high`, `critical`";
  // The buffered column is the end of the whole rule: for urgent, 20 bytes up to the word and 45
  // of tail make 65, while the text reader stops at 20. With 19 array elements the text reader
  // meets trailing characters after the eighteenth, and the buffered one, which already holds them
  // all, names the length.
  const Row rows[] = {
      {rule(R"("severity":"urgent")"),
       "D: severity: unknown variant `urgent`, expected " + severities + " at line 1 column 20",
       "D: severity: unknown variant `urgent`, expected " + severities + " at line 1 column 65"},
      {rule(R"("severity":5)"), "S: severity: expected value at line 1 column 13",
       "D: severity: invalid type: integer `5`, expected string or map at line 1 column 58"},
      {rule(R"("severity":{"high":{}})"),
       "D: severity.high: invalid type: map, expected unit at line 1 column 20",
       "ok " + record::to_compact([] {
         // The buffered reader takes an empty map as the content of a variant without data, so
         // this input gives a rule with high severity where the text reader refuses it.
         AlarmRule r = minimal_rule();
         r.severity = AlarmSeverity::high;
         return r;
       }())},
      {rule(R"("condition":"gt")"),
       "D: condition: unknown variant `gt`, expected one of `high`, `low`, `equal`, "
       "`not_equal` at line 1 column 17",
       "D: condition: unknown variant `gt`, expected one of `high`, `low`, `equal`, "
       "`not_equal` at line 1 column 62"},
      {rule(R"("suppress_statuses":["stop",null])"),
       "D: suppress_statuses[1]: invalid type: null, expected a string at line 1 column 33",
       "D: suppress_statuses[1]: invalid type: null, expected a string at line 1 column 79"},
      {rule(R"("device_unit_id":7)"),
       "D: device_unit_id: invalid type: integer `7`, expected a string at line 1 column 19",
       "D: device_unit_id: invalid type: integer `7`, expected a string at line 1 column 64"},
      // Failures of the rule itself carry no path.
      {R"({"id":"r","name":"n","tag":"t"})", "D: missing field `threshold` at line 1 column 31",
       "D: missing field `threshold` at line 1 column 31"},
      {R"(["a","b","c","low"])",
       "D: invalid length 4, expected struct AlarmRule with 18 elements at line 1 column 19",
       "D: invalid length 4, expected struct AlarmRule with 18 elements at line 1 column 19"},
      {rule(R"("tag":"x")"), "D: duplicate field `tag` at line 1 column 36",
       "D: duplicate field `tag` at line 1 column 55"},
      {R"(["a","b","c","low",1,0,0,"low","g","m",true,null,null,"d",[],[],0,0,"x"])",
       "S: trailing characters at line 1 column 69",
       "D: invalid length 19, expected 18 elements in sequence at line 1 column 72"},
  };
  for (const auto& r : rows) {
    // Unlike the outcomes in the tables above, this form puts the path of the failing key before
    // the message.
    EXPECT_EQ(located(record::from_text<AlarmRule>(r.in)), r.text) << r.in;
    EXPECT_EQ(content_outcome<AlarmRule>(r.in), r.buffered) << r.in;
  }
}

TEST(AlarmRuleRecord, WrittenForms) {
  AlarmRule full = minimal_rule();
  full.device_screen_id = "s1";
  full.device_unit_id = "u1";
  full.device_name = "1号泵";
  // The empty list has to be written out: if the key were left away, reading would bring the
  // default statuses back and the round trip below would fail.
  full.suppress_statuses.clear();
  // This sum is not the double nearest to 0.3. The writer must give all 17 significant digits, or
  // the value read back would differ.
  full.threshold = 0.1 + 0.2;
  const std::string compact = record::to_compact(full);
  EXPECT_EQ(compact,
            R"({"id":"r","name":"n","tag":"t","condition":"high","threshold":0.30000000000000004,)"
            R"("deadband":0.0,"delay_sec":0,"severity":"medium","group":"工艺越限","message":"",)"
            R"("enabled":true,"device_screen_id":"s1","device_unit_id":"u1","device_name":"1号泵",)"
            R"("suppress_statuses":[],"snapshot_tags":[],"notify_after_min":0,)"
            R"("notify_cooldown_min":30})");
  auto back = record::from_text<AlarmRule>(compact);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full);

  // The value form sorts the keys and leaves the absent device id out too.
  full.device_screen_id.reset();
  // Only device_screen_id was reset, so device_unit_id still appears. The list has a single rule
  // because the order of keys is what matters here.
  EXPECT_EQ(json::to_compact(record::to_value(std::vector<AlarmRule>{full})),
            R"([{"condition":"high","deadband":0.0,"delay_sec":0,"device_name":"1号泵",)"
            R"("device_unit_id":"u1","enabled":true,"group":"工艺越限","id":"r","message":"",)"
            R"("name":"n","notify_after_min":0,"notify_cooldown_min":30,"severity":"medium",)"
            R"("snapshot_tags":[],"suppress_statuses":[],"tag":"t",)"
            R"("threshold":0.30000000000000004}])");
}

// The rule file is one JSON array of rules.
TEST(AlarmRuleRecord, RuleFile) {
  using Rules = std::vector<AlarmRule>;
  EXPECT_EQ(text_outcome<Rules>("[]"), "ok []");
  EXPECT_EQ(text_outcome<Rules>("  [ ]\n"), "ok []");
  // An object is refused at its first character, before anything is consumed, hence column 0. A
  // single rule without the array around it fails in the same way.
  EXPECT_EQ(text_outcome<Rules>(R"({})"),
            "D: invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(text_outcome<Rules>(R"({"id":"r","name":"n","tag":"t","threshold":1})"),
            "D: invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(text_outcome<Rules>("[\n" + rule(R"("x":0)") + ",\n" + rule(R"("delay_sec":-1)") + "]"),
            "D: invalid value: integer `-1`, expected u32 at line 3 column 15");
  EXPECT_EQ(record::to_pretty(Rules{}), "[]");
  EXPECT_TRUE(record::to_pretty(Rules{minimal_rule()}).starts_with("[\n  {\n    \"id\": \"r\",\n"));
}

// The two floats go out as null when not finite, which their reader refuses:
// the save check names them first.
TEST(AlarmRuleRecord, NonFiniteFloatsNamedBeforeSaving) {
  std::vector<AlarmRule> rules{minimal_rule(), minimal_rule()};
  // An empty result means that every float in the list is finite.
  EXPECT_FALSE(record::non_finite_path(rules));
  rules[1].deadband = std::numeric_limits<double>::infinity();
  EXPECT_EQ(record::non_finite_path(rules), "[1].deadband");
  // The second rule still holds its infinity, but the search goes through the list in order, so
  // the first rule's threshold is now the one named.
  rules[0].threshold = std::nan("");
  EXPECT_EQ(record::non_finite_path(rules), "[0].threshold");
  auto check = record::check_finite(rules);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message(), "[0].threshold is not a finite number");

  const std::string written = record::to_compact(rules);
  EXPECT_NE(written.find(R"("threshold":null)"), std::string::npos);
  // Writing itself reports no failure, yet the null it leaves makes the whole list unreadable.
  // That is why the check has to come before a save.
  EXPECT_EQ(record::from_text<std::vector<AlarmRule>>(written).error().message(),
            "invalid type: null, expected f64");
}

TEST(AckReqRecord, TextAndValueReaders) {
  struct Row {
    std::string in, text, value;
  };
  const std::string empty = R"(ok {"ack_by":"","note":""})";
  // The value reader works on a parsed tree, so its errors have no line or column. A repeated key
  // has already been reduced to its last value there, giving b, whereas the text reader refuses
  // it. A third array element is also reported differently: trailing characters in text, a wrong
  // length in the value. The unknown key by is skipped.
  const Row rows[] = {
      {"{}", empty, empty},
      {"[]", empty, empty},
      {R"(["张三","已处理"])", R"(ok {"ack_by":"张三","note":"已处理"})",
       R"(ok {"ack_by":"张三","note":"已处理"})"},
      {R"(["张三"])", R"(ok {"ack_by":"张三","note":""})", R"(ok {"ack_by":"张三","note":""})"},
      // Kept as sent: no trimming, no cut.
      {R"({"note":"  x  ","by":1})", R"(ok {"ack_by":"","note":"  x  "})",
       R"(ok {"ack_by":"","note":"  x  "})"},
      {R"({"note":null})", "D: invalid type: null, expected a string at line 1 column 12",
       "D: invalid type: null, expected a string"},
      {R"({"ack_by":"a","ack_by":"b"})", "D: duplicate field `ack_by` at line 1 column 22",
       R"(ok {"ack_by":"b","note":""})"},
      {R"(["a","b","c"])", "S: trailing characters at line 1 column 10",
       "D: invalid length 3, expected fewer elements in array"},
      {"5", "D: invalid type: integer `5`, expected struct AckReq at line 1 column 1",
       "D: invalid type: integer `5`, expected struct AckReq"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(text_outcome<AckReq>(r.in), r.text) << r.in;
    EXPECT_EQ(value_outcome<AckReq>(r.in), r.value) << r.in;
  }
}

}  // namespace
