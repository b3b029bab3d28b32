/*
 * Reads OEE configurations from JSON text, in keyed and positional form, and checks both the
 * resulting records and the exact error messages. The row tables state an accepted input as an
 * edit to a base configuration, so an empty edit means the text adds nothing to that base. Later
 * tests check the path put before an error, the compact, pretty and value forms, and the search
 * for floats that JSON cannot carry. Error columns are part of the expected text, so changing an
 * input row usually means recounting them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/oee/config.hpp"
#include "record_fixtures.hpp"
#include "record_rows.hpp"

namespace {

using namespace record_fixtures;
using quarn_core::oee::EquipmentOeeConfig;
using quarn_core::oee::OeeProjectConfig;
using quarn_core::oee::ShiftDef;

// One equipment whose varying key stands first, so that an error column is
// the length of the row's own prefix (`{"equipments":[{` is 16 bytes).
std::string equipment_text(std::string_view extra) {
  // The extra text must not be empty, since a comma follows it. For `"reject_tag":7`, which is 14
  // bytes, the value ends at 16 + 14 = 30, the column its row expects.
  return R"({"equipments":[{)" + std::string(extra) +
         R"(,"id":"e","screen_id":"s","unit_id":"u","device_name":"d"}]})";
}

// Holds the same four values as the tail of equipment_text, so a row whose extra key changes
// nothing compares equal to it. All other members keep their defaults.
EquipmentOeeConfig minimal_equipment() {
  EquipmentOeeConfig e;
  e.id = "e";
  e.screen_id = "s";
  e.unit_id = "u";
  e.device_name = "d";
  return e;
}

// The configuration read from `{}` with one equipment of the four required keys.
OeeProjectConfig with_minimal_equipment() {
  OeeProjectConfig c;
  c.equipments = {minimal_equipment()};
  return c;
}

TEST(OeeConfigRecord, DocumentKeys) {
  // The array form goes by position: shifts, equipments, retention days, with missing trailing
  // places defaulted. Keys are case-sensitive and unknown ones are skipped, so `Shifts` leaves the
  // default list alone. A fourth column gives a second outcome expected for the same text, as
  // where a repeated key is refused in one and accepted in the other. 4294967296 is one more than
  // a u32 holds.
  const record_rows::Row<OeeProjectConfig> rows[] = {
      {"{}", [](OeeProjectConfig&) {}},
      {"[]", [](OeeProjectConfig&) {}},
      {R"({"note":1,"Shifts":[]})", [](OeeProjectConfig&) {}},
      {R"([[],[],7])",
       [](OeeProjectConfig& c) {
         c.shifts.clear();
         c.retention_days = 7;
       }},
      {R"([[],[],7,1])",
       {},
       "S: trailing characters at line 1 column 10",
       "D: invalid length 4, expected fewer elements in array"},
      {R"("x")",
       {},
       R"(D: invalid type: string "x", expected struct OeeProjectConfig at line 1 column 3)"},
      // An empty shift list stays empty; null is refused, not defaulted.
      {R"({"shifts":[]})", [](OeeProjectConfig& c) { c.shifts.clear(); }},
      {R"({"shifts":null})", {}, "D: invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"equipments":null})",
       {},
       "D: invalid type: null, expected a sequence at line 1 column 18"},
      {R"({"shifts":[null]})",
       {},
       "D: invalid type: null, expected struct ShiftDef at line 1 column 15"},
      {R"({"retention_days":0})", [](OeeProjectConfig& c) { c.retention_days = 0; }},
      {R"({"retention_days":-1})",
       {},
       "D: invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"retention_days":1.5})",
       {},
       "D: invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
      {R"({"retention_days":4294967296})",
       {},
       "D: invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"retention_days":1,"retention_days":2})",
       {},
       "D: duplicate field `retention_days` at line 1 column 36",
       "ok"},
  };
  record_rows::expect_rows<OeeProjectConfig>(rows, OeeProjectConfig{});
  // The default shifts come from the type itself, which is why `{}` with no edit stands for a
  // configuration with shifts and not an empty one.
  EXPECT_EQ(OeeProjectConfig{}.shifts, quarn_core::oee::default_shifts());
}

TEST(OeeConfigRecord, ShiftKeys) {
  // Expected from both the positional row and the keyed row, whose keys are out of order and
  // include an unknown one.
  const ShiftDef day{"day", "白班", "08:00", "20:00"};
  // A list that is read replaces the default shifts; it is not added to them. Columns count bytes,
  // not characters: in the three-element row each of the two Chinese characters takes three bytes,
  // so the closing bracket is at 35 where a character count would give 31. When several keys are
  // missing the first in declared order is named, hence `id` and not `name`.
  const record_rows::Row<OeeProjectConfig> rows[] = {
      {R"({"shifts":[["day","白班","08:00","20:00"]]})",
       [&](OeeProjectConfig& c) { c.shifts = {day}; }},
      {R"({"shifts":[{"end_time":"20:00","start_time":"08:00","name":"白班","id":"day","note":0}]})",
       [&](OeeProjectConfig& c) { c.shifts = {day}; }},
      {R"({"shifts":[["day","白班","08:00"]]})",
       {},
       "D: invalid length 3, expected struct ShiftDef with 4 elements at line 1 column 35"},
      {R"({"shifts":[{"id":"d","name":"n","start_time":"1"}]})",
       {},
       "D: missing field `end_time` at line 1 column 49"},
      {R"({"shifts":[{"start_time":"1","end_time":"2"}]})",
       {},
       "D: missing field `id` at line 1 column 44"},
      {R"({"shifts":[{"id":null}]})",
       {},
       "D: invalid type: null, expected a string at line 1 column 21"},
      // Any text is a time as far as reading goes.
      {R"({"shifts":[["d","n","25:99","soon"]]})",
       [](OeeProjectConfig& c) {
         c.shifts = {{"d", "n", "25:99", "soon"}};
       }},
  };
  record_rows::expect_rows<OeeProjectConfig>(rows, OeeProjectConfig{});
}

TEST(OeeConfigRecord, EquipmentKeys) {
  // Relies on the base holding one equipment, since front() on an empty list is undefined.
  auto first = [](OeeProjectConfig& c) -> EquipmentOeeConfig& { return c.equipments.front(); };
  // Only the first four positions are required: four elements are accepted, three are refused,
  // although the message speaks of 13. In the seven-element row `false` is enabled, `null` leaves
  // the sixth place unset and `st` lands in stop_tag. The repeated stop_tag fails at the end of
  // the second key, 16 + 25 = 41, and one byte later when the first value is `null` instead of
  // `"a"`. A cycle of 12 equals the default, so that row needs no edit.
  const record_rows::Row<OeeProjectConfig> rows[] = {
      {R"({"equipments":[["e","s","u","d"]]})", [](OeeProjectConfig&) {}},
      {R"({"equipments":[["e","s","u"]]})",
       {},
       "D: invalid length 3, expected struct EquipmentOeeConfig with 13 elements at line 1 column "
       "28"},
      {R"({"equipments":[["e","s","u","d",false,null,"st"]]})",
       [&](OeeProjectConfig& c) {
         first(c).enabled = false;
         first(c).stop_tag = "st";
       }},
      {R"({"equipments":[{"id":"e","screen_id":"s","unit_id":"u"}]})",
       {},
       "D: missing field `device_name` at line 1 column 55"},
      // A tag: null is no tag, "" is a tag.
      {equipment_text(R"("run_tag":null)"), [](OeeProjectConfig&) {}},
      {equipment_text(R"("run_tag":"")"), [&](OeeProjectConfig& c) { first(c).run_tag = ""; }},
      {equipment_text(R"("reject_tag":7)"),
       {},
       "D: invalid type: integer `7`, expected a string at line 1 column 30"},
      {equipment_text(R"("stop_tag":"a","stop_tag":"b")"),
       {},
       "D: duplicate field `stop_tag` at line 1 column 41",
       "ok"},
      {equipment_text(R"("stop_tag":null,"stop_tag":"b")"),
       {},
       "D: duplicate field `stop_tag` at line 1 column 42",
       "ok"},
      // Plain floats take any number, never text or null.
      {equipment_text(R"("ideal_cycle_sec":12)"), [](OeeProjectConfig&) {}},
      {equipment_text(R"("planned_output":-5)"),
       [&](OeeProjectConfig& c) { first(c).planned_output = -5.0; }},
      {equipment_text(R"("ideal_cycle_sec":"12")"),
       {},
       R"(D: invalid type: string "12", expected f64 at line 1 column 38)"},
      {equipment_text(R"("planned_run_min":null)"),
       {},
       "D: invalid type: null, expected f64 at line 1 column 38"},
      {equipment_text(R"("enabled":null)"),
       {},
       "D: invalid type: null, expected a boolean at line 1 column 30"},
      {equipment_text(R"("note":[{}],"Enabled":false)"), [](OeeProjectConfig&) {}},
  };
  // The base needs its equipment here, because each accepted row's text contains one.
  record_rows::expect_rows<OeeProjectConfig>(rows, with_minimal_equipment());
}

// What the body reader reports: the path down to the failing value.
TEST(OeeConfigRecord, ErrorPaths) {
  struct Row {
    std::string in, text;
  };
  // The path ends at whatever was being read. A value of the wrong type is placed at its field, as
  // in `equipments[0].planned_output`, while a missing or repeated key and a short array belong to
  // the enclosing element, as in `shifts[1]`.
  const Row rows[] = {
      {R"({"shifts":[["d","n","1","2"],{"id":"n","name":"x","start_time":"20:00"}]})",
       "D: shifts[1]: missing field `end_time` at line 1 column 71"},
      {R"({"shifts":[["d","n","1"]]})",
       "D: shifts[0]: invalid length 3, expected struct ShiftDef with 4 elements at line 1 "
       "column 24"},
      {equipment_text(R"("stop_tag":null,"stop_tag":"b")"),
       "D: equipments[0]: duplicate field `stop_tag` at line 1 column 42"},
      {equipment_text(R"("planned_output":"x")"),
       R"(D: equipments[0].planned_output: invalid type: string "x", expected f64 at line 1 column 36)"},
      {R"({"retention_days":-1})",
       "D: retention_days: invalid value: integer `-1`, expected u32 at line 1 column 20"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(located(record::from_text<OeeProjectConfig>(r.in)), r.text) << r.in;
}

TEST(OeeConfigRecord, WrittenForms) {
  EXPECT_EQ(record::to_compact(OeeProjectConfig{}),
            R"({"shifts":[{"id":"day","name":"白班","start_time":"08:00","end_time":"20:00"},)"
            R"({"id":"night","name":"夜班","start_time":"20:00","end_time":"08:00"}],)"
            R"("equipments":[],"retention_days":180})");
  // The empty braces override the default shifts, which shows that an empty list stays on one line
  // as `[]` even in the pretty form.
  EXPECT_EQ(record::to_pretty(OeeProjectConfig{{}, {}, 30}),
            "{\n  \"shifts\": [],\n  \"equipments\": [],\n  \"retention_days\": 30\n}");

  // A minimal equipment writes eight keys; a tag goes out only when held.
  EquipmentOeeConfig e = minimal_equipment();
  EXPECT_EQ(record::to_compact(e),
            R"({"id":"e","screen_id":"s","unit_id":"u","device_name":"d","enabled":true,)"
            R"("ideal_cycle_sec":12.0,"planned_run_min":660.0,"planned_output":2000.0})");
  // Empty but held, so it is written, in its declared place between enabled and ideal_cycle_sec.
  // The value form below sorts its keys instead, which puts device_name first.
  e.output_tag = "";
  EXPECT_EQ(record::to_compact(e),
            R"({"id":"e","screen_id":"s","unit_id":"u","device_name":"d","enabled":true,)"
            R"("output_tag":"","ideal_cycle_sec":12.0,"planned_run_min":660.0,)"
            R"("planned_output":2000.0})");
  // The value form leaves absent tags out as well, rather than writing null.
  EXPECT_EQ(json::to_compact(record::to_value(e)),
            R"({"device_name":"d","enabled":true,"id":"e","ideal_cycle_sec":12.0,)"
            R"("output_tag":"","planned_output":2000.0,"planned_run_min":660.0,"screen_id":"s",)"
            R"("unit_id":"u"})");

  OeeProjectConfig c = with_minimal_equipment();
  // One tag is set and four are not, so the round trip also shows that absent tags come back
  // absent.
  c.equipments.front().alarm_tag = "a";
  auto back = record::from_text<OeeProjectConfig>(record::to_pretty(c));
  // Must be an ASSERT, since the next line dereferences the result.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);
}

// The three planning floats go out as null when not finite, which their reader
// refuses: the save check names them first.
TEST(OeeConfigRecord, NonFiniteFloatsNamedBeforeSaving) {
  OeeProjectConfig c;
  // Three equipments, all finite at first, so the search must find nothing. Bad values are then
  // planted from the last equipment to the first and left in place; each new one must take over
  // the answer, which shows that the first in document order is reported.
  c.equipments = {minimal_equipment(), minimal_equipment(), minimal_equipment()};
  EXPECT_FALSE(record::non_finite_path(c));
  c.equipments[2].planned_output = std::numeric_limits<double>::infinity();
  EXPECT_EQ(record::non_finite_path(c), "equipments[2].planned_output");
  c.equipments[1].planned_run_min = std::nan("");
  EXPECT_EQ(record::non_finite_path(c), "equipments[1].planned_run_min");
  c.equipments[0].ideal_cycle_sec = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(record::non_finite_path(c), "equipments[0].ideal_cycle_sec");
  // All three bad floats are still set and are written as null, so reading the text back has to
  // fail.
  EXPECT_EQ(record::from_text<OeeProjectConfig>(record::to_pretty(c)).error().message(),
            "invalid type: null, expected f64");
}

}  // namespace
