/*
 * Pins down how active alarms, their snapshots and shelves are written as JSON, and how snapshots
 * are read back. The fixtures raised(), acknowledged() and shelve() go through record::to_compact,
 * which keeps a fixed member order, and through record::to_value, whose objects are sorted by key.
 * Snapshot lists also make the round trip through record::from_text, with its refusals compared
 * word for word. The last tests run the shared member writers into both kinds of sink and check
 * the value form of a rule list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alarm/engine/active_alarm.hpp"
#include "alarm/engine/alarm_shelve.hpp"
#include "core/alarm/members.hpp"
#include "core/json/emitter.hpp"
#include "core/record/record.hpp"
#include "core/screen/quality_members.hpp"

namespace {

namespace json = quarn_core::json;
namespace record = quarn_core::record;
using quarn_alarm::engine::ActiveAlarm;
using quarn_alarm::engine::AlarmShelve;
using quarn_alarm::engine::AlarmSnapshotEntry;
using quarn_core::alarm::AlarmCondition;
using quarn_core::alarm::AlarmSeverity;
using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;

// Just raised by a rule that names no device and captures nothing.
ActiveAlarm raised() {
  ActiveAlarm a;
  a.id = "alm-1a2b-7-1";
  a.rule_id = "r1";
  a.rule_name = "出口压力高";
  a.tag = "PT101";
  a.group = "工艺越限";
  a.severity = AlarmSeverity::high;
  a.condition = AlarmCondition::high;
  a.message = "出口压力偏高 1.7MPa，上限 1.6MPa";
  a.trigger_value = 1.7;
  a.current_value = 1.75;
  a.limit_value = 1.6;
  a.unit = "MPa";
  // The text and the milliseconds are set separately and name the same moment: 1714521600000 is
  // midnight UTC, so the 08:00 here is local time at UTC+8.
  a.triggered_at = "2024-05-01 08:00:00";
  a.triggered_at_ms = 1714521600000;
  return a;
}

// On a device, acknowledged, reminded, with related values captured.
ActiveAlarm acknowledged() {
  ActiveAlarm a = raised();
  a.device_screen_id = "s1";
  a.device_unit_id = "pump1";
  a.device_name = "1号泵";
  a.severity = AlarmSeverity::critical;
  a.condition = AlarmCondition::not_equal;
  // JSON has no NaN, so this value must come out as null in the text and in the value form.
  a.current_value = std::numeric_limits<double>::quiet_NaN();
  // Expected as 2.0 in the text: a double keeps a fraction part even when it is whole.
  a.limit_value = 2;
  a.acknowledged = true;
  a.ack_by = "张三";
  a.ack_at = "2024-05-01 08:05:00";
  a.ack_note = "已通知\"维修\"";
  a.snapshot = {{"TT102", "出口温度", PointValue(81.5), "℃", PointQuality::good},
                {"RUN", "运行", std::nullopt, "", PointQuality::device_disconnect}};
  a.notify_due = true;
  a.notified_at = "2024-05-01 08:30:00";
  return a;
}

// The initialisers go by position and the first six are strings, so reordering those members would
// still compile and silently swap them. The expiry lies 7,200,000 ms after the trigger time in
// raised(), which matches the two hours between the texts.
AlarmShelve shelve() {
  return {"r1",         "出口压力高", "张三", "检修", "2024-05-01 08:00:00", "2024-05-01 10:00:00",
          1714528800000};
}

// Comparing the full text fixes member order, escaping and number format at once. It also fixes
// that an unset device id is written as null, not left out.
TEST(AlarmStateRecords, CompactText) {
  struct Row {
    const char* what;
    std::string written;
    std::string text;
  };
  const Row rows[] = {
      {"raised, no device", record::to_compact(raised()),
       R"({"id":"alm-1a2b-7-1","rule_id":"r1","rule_name":"出口压力高","tag":"PT101",)"
       R"("device_screen_id":null,"device_unit_id":null,"device_name":"","group":"工艺越限",)"
       R"("severity":"high","condition":"high","message":"出口压力偏高 1.7MPa，上限 1.6MPa",)"
       R"("trigger_value":1.7,"current_value":1.75,"limit_value":1.6,"unit":"MPa",)"
       R"("triggered_at":"2024-05-01 08:00:00","triggered_at_ms":1714521600000,)"
       R"("acknowledged":false,"ack_by":"","ack_at":"","ack_note":"","snapshot":[],)"
       R"("notify_due":false,"notified_at":""})"},
      {"acknowledged on a device", record::to_compact(acknowledged()),
       R"({"id":"alm-1a2b-7-1","rule_id":"r1","rule_name":"出口压力高","tag":"PT101",)"
       R"("device_screen_id":"s1","device_unit_id":"pump1","device_name":"1号泵",)"
       R"("group":"工艺越限","severity":"critical","condition":"not_equal",)"
       R"("message":"出口压力偏高 1.7MPa，上限 1.6MPa","trigger_value":1.7,)"
       R"("current_value":null,"limit_value":2.0,"unit":"MPa",)"
       R"("triggered_at":"2024-05-01 08:00:00","triggered_at_ms":1714521600000,)"
       R"("acknowledged":true,"ack_by":"张三","ack_at":"2024-05-01 08:05:00",)"
       R"("ack_note":"已通知\"维修\"","snapshot":[)"
       R"({"tag":"TT102","label":"出口温度","value":81.5,"unit":"℃","quality":"good"},)"
       R"({"tag":"RUN","label":"运行","value":null,"unit":"","quality":"device_disconnect"}],)"
       R"("notify_due":true,"notified_at":"2024-05-01 08:30:00"})"},
      {"shelve", record::to_compact(shelve()),
       R"({"rule_id":"r1","rule_name":"出口压力高","shelved_by":"张三","reason":"检修",)"
       R"("shelved_at":"2024-05-01 08:00:00","expires_at":"2024-05-01 10:00:00",)"
       R"("expires_at_ms":1714528800000})"},
      {"negative epoch milliseconds", record::to_compact([] {
         AlarmShelve s = shelve();
         // A negative time shows that the field is signed; an unsigned one would print a huge
         // number.
         s.expires_at_ms = -1;
         return s;
       }()),
       R"({"rule_id":"r1","rule_name":"出口压力高","shelved_by":"张三","reason":"检修",)"
       R"("shelved_at":"2024-05-01 08:00:00","expires_at":"2024-05-01 10:00:00",)"
       R"("expires_at_ms":-1})"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.written, row.text) << row.what;
}

// Every value form of a snapshot entry, and the stored list read back.
TEST(AlarmStateRecords, SnapshotEntriesWrittenAndReadBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    std::optional<PointValue> value;
    std::string written;  // the `value` member
    bool reads_back;      // as the same entry; otherwise as no value
  };
  // Four inputs share the text null: no value, an empty PointValue, NaN and infinity. Reading null
  // gives no value, so of these four the first alone comes back equal, and the other three have
  // reads_back false. Numbers are held as doubles, so 3 is written as 3.0.
  const Row rows[] = {
      {std::nullopt, "null", true},
      {PointValue(), "null", false},
      {PointValue(nan), "null", false},
      {PointValue(std::numeric_limits<double>::infinity()), "null", false},
      {PointValue(true), "true", true},
      {PointValue(3), "3.0", true},
      {PointValue(-0.25), "-0.25", true},
      {PointValue("开"), R"("开")", true},
  };
  std::vector<AlarmSnapshotEntry> list;
  std::string want = "[";
  for (const auto& row : rows) {
    // The list size before the push numbers the tags T0, T1 and so on, so a failing comparison
    // shows which row it came from.
    list.push_back({"T" + std::to_string(list.size()), "L", row.value, "u", PointQuality::bad});
    // At the first row the text is just "[", so a longer text means an entry is already there and
    // a comma is due.
    if (want.size() > 1) want += ',';
    want += R"({"tag":")" + list.back().tag + R"(","label":"L","value":)" + row.written +
            R"(,"unit":"u","quality":"bad"})";
  }
  want += "]";
  const std::string text = record::to_compact(list);
  EXPECT_EQ(text, want);

  auto back = record::from_text<std::vector<AlarmSnapshotEntry>>(text);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    AlarmSnapshotEntry expected = list[i];
    if (!rows[i].reads_back) expected.value.reset();
    EXPECT_EQ((*back)[i], expected) << rows[i].written;
  }
  EXPECT_EQ(record::to_compact(std::vector<AlarmSnapshotEntry>{}), "[]");
}

// The outcome is either "ok" with the accepted list written out again, or the error message.
// Unknown members are skipped and an absent value reads as null, but an absent unit, a repeated
// tag or a quality in the wrong case is refused. The whole number 2 is accepted and written again
// as 2.0.
TEST(AlarmStateRecords, SnapshotReaderRefusesWhatItDidNotWrite) {
  struct Row {
    std::string in;
    std::string outcome;
  };
  const Row rows[] = {
      {R"([{"tag":"a","label":"","unit":"","quality":"good","extra":[1]}])",
       R"(ok [{"tag":"a","label":"","value":null,"unit":"","quality":"good"}])"},
      {R"([{"tag":"a","label":"","value":2,"unit":"","quality":"good"}])",
       R"(ok [{"tag":"a","label":"","value":2.0,"unit":"","quality":"good"}])"},
      {R"([{"tag":"a","label":"","value":null,"quality":"good"}])", "missing field `unit`"},
      {R"([{"tag":"a","label":"","unit":"","quality":"GOOD"}])",
       "unknown variant `GOOD`, expected one of `not_inited`, `good`, `uncertain`, `not_exist`, "
       "`not_format`, `device_disconnect`, `bad`"},
      {R"([{"tag":"a","label":"","value":{},"unit":"","quality":"good"}])",
       "data did not match any variant of untagged enum PointValue"},
      {R"([{"tag":"a","tag":"b","label":"","unit":"","quality":"good"}])", "duplicate field `tag`"},
      {R"({"tag":"a"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& row : rows) {
    auto r = record::from_text<std::vector<AlarmSnapshotEntry>>(row.in);
    EXPECT_EQ(r ? "ok " + record::to_compact(*r) : r.error().message(), row.outcome) << row.in;
  }
}

// The member under key, or a text that no test expects.
const json::Value& at(const json::Value& v, std::string_view key) {
  // Static because the function returns a reference, which must outlive the call. A found member
  // belongs to v instead, so the result is valid no longer than v is.
  static const json::Value missing("<missing>");
  const json::Value* found = v.as_object().find(key);
  return found ? *found : missing;
}

// Keys come in the object's own iteration order, without sorting here; otherwise the order checks
// below would prove nothing.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, e] : v.as_object()) keys.push_back(k);
  return keys;
}

// The value form holds the same keys and values, every object sorted.
TEST(AlarmStateRecords, ValueFormInByteOrder) {
  const json::Value alarm = record::to_value(acknowledged());
  // The order is by bytes: "_" sorts below the lower-case letters, so ack_note precedes
  // acknowledged and trigger_value precedes triggered_at. A prefix comes first, as with
  // triggered_at and triggered_at_ms.
  EXPECT_EQ(keys_of(alarm), (std::vector<std::string>{"ack_at",
                                                      "ack_by",
                                                      "ack_note",
                                                      "acknowledged",
                                                      "condition",
                                                      "current_value",
                                                      "device_name",
                                                      "device_screen_id",
                                                      "device_unit_id",
                                                      "group",
                                                      "id",
                                                      "limit_value",
                                                      "message",
                                                      "notified_at",
                                                      "notify_due",
                                                      "rule_id",
                                                      "rule_name",
                                                      "severity",
                                                      "snapshot",
                                                      "tag",
                                                      "trigger_value",
                                                      "triggered_at",
                                                      "triggered_at_ms",
                                                      "unit"}));
  EXPECT_TRUE(at(alarm, "current_value").is_null());
  // Sorting reaches nested objects too: the compact text writes an entry as tag, label, value,
  // unit, quality.
  EXPECT_EQ(keys_of(at(alarm, "snapshot").as_array().at(0)),
            (std::vector<std::string>{"label", "quality", "tag", "unit", "value"}));
  EXPECT_EQ(keys_of(record::to_value(shelve())),
            (std::vector<std::string>{"expires_at", "expires_at_ms", "reason", "rule_id",
                                      "rule_name", "shelved_at", "shelved_by"}));
  const json::Value no_device = record::to_value(raised());
  // For an absent key at() returns a text, which is not null, so this proves that the key is
  // present and holds null.
  EXPECT_TRUE(at(no_device, "device_screen_id").is_null());
  EXPECT_TRUE(at(no_device, "device_unit_id").is_null());

  // An outside parser sees the printed value in sorted key order and with the
  // same contents as the compact text.
  const std::string printed = json::to_pretty(alarm);
  // ordered_json keeps the order of the document. The plain json type sorts keys itself and would
  // hide a wrong order in the printed text.
  const auto ordered = nlohmann::ordered_json::parse(printed);
  std::vector<std::string> seen;
  for (const auto& [k, e] : ordered.items()) seen.push_back(k);
  EXPECT_EQ(seen, keys_of(alarm));
  // Here the plain type is wanted, since the two texts differ in member order and should agree in
  // content.
  EXPECT_EQ(nlohmann::json::parse(printed),
            nlohmann::json::parse(record::to_compact(acknowledged())));
}

// The shared members go into an open object with their separators, in text
// and in the value form.
TEST(AlarmStateRecords, SharedMembers) {
  const std::vector<AlarmSnapshotEntry> snapshot = {
      {"T", "温度", std::nullopt, "℃", PointQuality::uncertain}};
  // The generic parameter lets the same calls run on the text emitter and on the value builder.
  // The writers add a key with its value to an object that is already open, and no separator is
  // written here, so placing commas is left to the sink.
  auto fill = [&](auto& sink, const std::vector<AlarmShelve>& shelves) {
    sink.begin_object();
    sink.key("id");
    sink.value("a");
    quarn_core::alarm::write_severity(sink, AlarmSeverity::low);
    quarn_core::alarm::write_condition(sink, AlarmCondition::equal);
    quarn_core::screen::write_quality(sink, PointQuality::not_format);
    quarn_alarm::engine::write_snapshot(sink, snapshot);
    quarn_alarm::engine::write_shelves(sink, shelves);
    sink.end_object();
  };
  json::Emitter text;
  // With no shelves the member is still written, as an empty array.
  fill(text, {});
  EXPECT_EQ(text.str(), R"({"id":"a","severity":"low","condition":"equal","quality":"not_format",)"
                        R"("snapshot":[{"tag":"T","label":"温度","value":null,"unit":"℃",)"
                        R"("quality":"uncertain"}],"shelves":[]})");
  record::ValueBuilder value;
  fill(value, {shelve(), shelve()});
  // take() is called on an rvalue, so the builder is given up here; the object has to be closed by
  // then, which fill() does at its end.
  const json::Value built = std::move(value).take();
  // Although id was written first, the value form sorts it behind condition; the text above kept
  // the order of the calls.
  EXPECT_EQ(keys_of(built), (std::vector<std::string>{"condition", "id", "quality", "severity",
                                                      "shelves", "snapshot"}));
  EXPECT_EQ(at(built, "shelves").as_array().size(), 2u);
  EXPECT_EQ(at(built, "quality"), json::Value("not_format"));
  // The value form on its own, without a key, spells a quality just as write_quality does.
  EXPECT_EQ(quarn_core::screen::quality_value(PointQuality::device_disconnect),
            json::Value("device_disconnect"));
}

// Rules in the value form of tool results: sorted keys, device ids only when set.
TEST(AlarmStateRecords, RuleListValue) {
  // The text names five members; the remaining ones, such as condition, are absent and take
  // defaults without an error.
  auto rule = record::from_text<quarn_core::alarm::AlarmRule>(
      R"({"id":"r1","name":"n","tag":"t","threshold":1,"device_name":"1号泵"})");
  ASSERT_TRUE(rule);
  auto placed = *rule;
  placed.id = "r2";
  placed.device_screen_id = "s1";
  const json::Value list = quarn_core::alarm::rules_value({*rule, placed});
  ASSERT_EQ(list.as_array().size(), 2u);
  const auto keys = keys_of(list.as_array()[0]);
  EXPECT_EQ(keys.front(), "condition");
  EXPECT_EQ(keys.back(), "threshold");
  // The count covers the five members given and eleven filled in by default, so a new member that
  // is written by default changes it.
  EXPECT_EQ(keys.size(), 16u);
  EXPECT_EQ(at(list.as_array()[0], "device_name"), json::Value("1号泵"));
  EXPECT_EQ(at(list.as_array()[0], "threshold"), json::Value(1.0));
  EXPECT_EQ(at(list.as_array()[1], "id"), json::Value("r2"));
  EXPECT_EQ(at(list.as_array()[1], "device_screen_id"), json::Value("s1"));
  // An unset device id is left out of a rule, unlike in an active alarm, where it is written as
  // null.
  EXPECT_FALSE(list.as_array()[1].as_object().contains("device_unit_id"));
}

}  // namespace
