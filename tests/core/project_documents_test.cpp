/*
 * Writes tags, alarm rules, history groups and OEE configurations through their document functions
 * and checks the result in three ways: against exact text, by reading it back, and by planting
 * floats that are not finite. Records are mostly built by reading short JSON, so omitted keys take
 * the reader's defaults, and then edited for the case at hand. The golden texts thus fix key
 * order, defaults and indentation together; a changed default shows up here as a changed document.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/alarm/rule.hpp"
#include "core/history/group.hpp"
#include "core/oee/config.hpp"
#include "core/record/record.hpp"
#include "core/tag_table/tag_def.hpp"

namespace {

namespace record = quarn_core::record;
using quarn_core::Result;
using quarn_core::alarm::AlarmRule;
using quarn_core::history::HistoryGroup;
using quarn_core::history::HistoryMode;
using quarn_core::oee::EquipmentOeeConfig;
using quarn_core::oee::OeeProjectConfig;
using quarn_core::screen::PointValue;
using quarn_core::tag_table::TagDef;

// A failed read is recorded and an empty T returned, so the test goes on and may fail again at its
// comparison. The error text is streamed only when the expectation fails, so error() is not
// touched on a good result.
template <class T>
T read(std::string_view text) {
  auto r = record::from_text<T>(text);
  EXPECT_TRUE(r) << text << ": " << r.error().text();
  return r ? *r : T{};
}

// Folds success and failure into one string, so a single comparison covers both and an unexpected
// refusal shows its reason in the diff.
std::string text_of(const Result<std::string>& r) {
  return r ? *r : "error: " + r.error().message();
}

AlarmRule rule_without_device() {
  auto r = read<AlarmRule>(R"({"id":"r1","name":"出口压力高","tag":"PT101","threshold":1.6})");
  r.message = "出口压力偏高/请检查\n\x1f";
  return r;
}

// The remaining members keep their defaults, among them the on_change mode that the golden text
// shows.
HistoryGroup group(std::string id, std::string name) {
  HistoryGroup g;
  g.id = std::move(id);
  g.name = std::move(name);
  return g;
}

// Fills the four keys an equipment cannot be read without and leaves its tags unset.
EquipmentOeeConfig equipment(std::string id) {
  EquipmentOeeConfig e;
  e.id = std::move(id);
  e.screen_id = "s1";
  e.unit_id = "u1";
  e.device_name = "1号机";
  return e;
}

TEST(ProjectDocuments, GoldenTexts) {
  // The write step is stored as a function, so each document is produced inside the loop, next to
  // its comparison and label.
  struct Row {
    const char* what;
    std::function<Result<std::string>()> write;
    std::string text;
  };
  const Row rows[] = {
      {"no tags", [] { return quarn_core::tag_table::tags_document({}); }, "[]"},
      {"no rules", [] { return quarn_core::alarm::alarm_rules_document({}); }, "[]"},
      {"no groups", [] { return quarn_core::history::history_groups_document({}); }, "[]"},
      {"no shifts, no equipment",
       [] {
         OeeProjectConfig c;
         // A fresh configuration already holds the day and night shifts; without this the document
         // would list them.
         c.shifts.clear();
         return quarn_core::oee::oee_document(c);
       },
       "{\n"
       "  \"shifts\": [],\n"
       "  \"equipments\": [],\n"
       "  \"retention_days\": 180\n"
       "}"},
      {"a default tag, then decimals and a null initial value",
       [] {
         auto second = read<TagDef>(R"({"name":"T2","decimals":2})");
         // The member now holds a null value, which is not the same as holding nothing: T2 is
         // written with `"initial_value": null`, while T1 has no such key.
         second.initial_value = PointValue();
         return quarn_core::tag_table::tags_document({read<TagDef>(R"({"name":"T1"})"), second});
       },
       R"([
  {
    "name": "T1",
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
  },
  {
    "name": "T2",
    "desc": "",
    "group": "默认分组",
    "kind": "io",
    "data_type": "float",
    "access": "read_only",
    "unit": "",
    "scale": 1.0,
    "offset": 0.0,
    "decimals": 2,
    "channel_id": "",
    "device": "",
    "address": "",
    "poll_interval_ms": 1000,
    "collect_mode": "auto",
    "expression": "",
    "initial_value": null
  }
])"},
      {"a rule without device; escapes in its message",
       [] { return quarn_core::alarm::alarm_rules_document({rule_without_device()}); },
       R"([
  {
    "id": "r1",
    "name": "出口压力高",
    "tag": "PT101",
    "condition": "high",
    "threshold": 1.6,
    "deadband": 0.0,
    "delay_sec": 0,
    "severity": "medium",
    "group": "工艺越限",
    "message": "出口压力偏高/请检查\n\u001f",
    "enabled": true,
    "device_name": "",
    "suppress_statuses": [
      "stop",
      "standby",
      "changeover",
      "maint",
      "fault",
      "offline"
    ],
    "snapshot_tags": [],
    "notify_after_min": 0,
    "notify_cooldown_min": 30
  }
])"},
      {"one group in each mode",
       [] {
         HistoryGroup on_change = group("g1", "核心工艺");
         on_change.tags = {"PT101", "TT102"};
         HistoryGroup periodic = group("g2", "能耗");
         // The mode does not decide which keys are written: min_interval_sec and heartbeat_sec
         // appear in the periodic group as well.
         periodic.mode = HistoryMode::periodic;
         periodic.deadband = 0.25;
         return quarn_core::history::history_groups_document({on_change, periodic});
       },
       R"([
  {
    "id": "g1",
    "name": "核心工艺",
    "enabled": true,
    "mode": "on_change",
    "interval_sec": 60,
    "deadband": 0.1,
    "min_interval_sec": 5,
    "heartbeat_sec": 300,
    "retention_days": 90,
    "tags": [
      "PT101",
      "TT102"
    ]
  },
  {
    "id": "g2",
    "name": "能耗",
    "enabled": true,
    "mode": "periodic",
    "interval_sec": 60,
    "deadband": 0.25,
    "min_interval_sec": 5,
    "heartbeat_sec": 300,
    "retention_days": 90,
    "tags": []
  }
])"},
      {"the default shifts and an equipment with only a run tag",
       [] {
         OeeProjectConfig c;
         c.equipments = {equipment("eq1")};
         // Just this tag gets a key, between enabled and the planning figures; the four unset ones
         // leave no trace.
         c.equipments[0].run_tag = "M1.RUN";
         return quarn_core::oee::oee_document(c);
       },
       R"({
  "shifts": [
    {
      "id": "day",
      "name": "白班",
      "start_time": "08:00",
      "end_time": "20:00"
    },
    {
      "id": "night",
      "name": "夜班",
      "start_time": "20:00",
      "end_time": "08:00"
    }
  ],
  "equipments": [
    {
      "id": "eq1",
      "screen_id": "s1",
      "unit_id": "u1",
      "device_name": "1号机",
      "enabled": true,
      "run_tag": "M1.RUN",
      "ideal_cycle_sec": 12.0,
      "planned_run_min": 660.0,
      "planned_output": 2000.0
    }
  ],
  "retention_days": 180
})"},
  };
  for (const auto& row : rows) EXPECT_EQ(text_of(row.write()), row.text) << row.what;
}

// What is written reads back as the same records through the file readers.
TEST(ProjectDocuments, ReadBackByTheFileReaders) {
  // Values chosen at the edges of what must survive the trip: 18446744073709551615 is the largest
  // unsigned 64-bit integer and would be rounded if it passed through a double, and
  // 0.30000000000000004 needs all 17 significant digits to come back as the same double.
  auto full = read<TagDef>(
      R"({"name":"L1.PT101","desc":"出口压力","kind":"calc","data_type":"int","access":"read_write",)"
      R"("unit":"MPa","lo":-0.5,"hi":1e21,"sp":0.30000000000000004,"scale":0.001,"offset":-40,)"
      R"("decimals":255,"channel_id":"gw1","poll_interval_ms":18446744073709551615,)"
      R"("collect_mode":"on_demand","expression":"[a]/2","initial_value":"低"})");
  auto null_initial = read<TagDef>(R"({"name":"T0"})");
  null_initial.initial_value = PointValue();
  const std::vector<TagDef> tags = {full, null_initial, read<TagDef>(R"({"name":"T1"})")};
  const auto tags_text = quarn_core::tag_table::tags_document(tags);
  // Stops the test on a refusal, as the next line dereferences the text. The same guard stands
  // before each read below.
  ASSERT_TRUE(tags_text);
  auto tags_back = read<std::vector<TagDef>>(*tags_text);
  // A null initial value reads back as none.
  std::vector<TagDef> want_tags = tags;
  // Index 1 is null_initial. The other two tags must come back exactly as they went in.
  want_tags[1].initial_value.reset();
  EXPECT_EQ(tags_back, want_tags);

  AlarmRule with_device = rule_without_device();
  with_device.id = "r2";
  with_device.device_screen_id = "s1";
  // Set but empty, so it has to be written: a key left out would read back as unset and the
  // records would differ.
  with_device.device_unit_id = "";
  // The reader fills in six statuses when the key is missing, so the empty list must be written
  // out as `[]` to stay empty.
  with_device.suppress_statuses.clear();
  with_device.snapshot_tags = {"TT102", "FT103"};
  // The largest 32-bit unsigned value, 2^32 - 1.
  with_device.delay_sec = 4294967295u;
  const std::vector<AlarmRule> rules = {rule_without_device(), with_device};
  const auto rules_text = quarn_core::alarm::alarm_rules_document(rules);
  ASSERT_TRUE(rules_text);
  EXPECT_EQ(read<std::vector<AlarmRule>>(*rules_text), rules);

  HistoryGroup g = group("g", "n");
  // Negative zero is finite, so it must be written and read back, not refused.
  g.deadband = -0.0;
  g.tags = {"a", "b"};
  const std::vector<HistoryGroup> groups = {g};
  const auto groups_text = quarn_core::history::history_groups_document(groups);
  ASSERT_TRUE(groups_text);
  EXPECT_EQ(read<std::vector<HistoryGroup>>(*groups_text), groups);

  OeeProjectConfig oee;
  oee.retention_days = 30;
  // The first equipment gets all five tags and the second none, so both the held and the absent
  // case are compared in one document.
  oee.equipments = {equipment("e1"), equipment("e2")};
  oee.equipments[0].run_tag = "R";
  oee.equipments[0].stop_tag = "S";
  oee.equipments[0].alarm_tag = "A";
  oee.equipments[0].output_tag = "O";
  oee.equipments[0].reject_tag = "";  // an empty tag is still a tag
  // Differs from the default of true, so a lost key would show.
  oee.equipments[1].enabled = false;
  // Small enough that writers commonly use an exponent, which the reader must then accept.
  oee.equipments[1].ideal_cycle_sec = 1.5e-7;
  const auto oee_text = quarn_core::oee::oee_document(oee);
  ASSERT_TRUE(oee_text);
  EXPECT_EQ(read<OeeProjectConfig>(*oee_text), oee);
}

// A float the reader would not take back refuses the whole document, naming
// the first such key; anything finite is written.
TEST(ProjectDocuments, NonFiniteFloatsRefuseTheDocument) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* what;
    std::function<Result<std::string>()> write;
    std::string error;
  };
  const Row rows[] = {
      {"tag scale",
       [&] {
         // Five equal tags with bad values at indexes 3 and 4. Only `[3].scale` may be named,
         // which shows that the search stops at the first and counts from zero.
         std::vector<TagDef> tags(5, read<TagDef>(R"({"name":"T"})"));
         tags[3].scale = nan;
         tags[4].offset = inf;
         return quarn_core::tag_table::tags_document(tags);
       },
       "[3].scale is not a finite number"},
      {"tag offset",
       [&] {
         auto t = read<TagDef>(R"({"name":"T"})");
         // Negative infinity is refused just like the positive one.
         t.offset = -inf;
         return quarn_core::tag_table::tags_document({t});
       },
       "[0].offset is not a finite number"},
      {"rule threshold",
       [&] {
         std::vector<AlarmRule> rules(2, rule_without_device());
         rules[1].threshold = inf;
         return quarn_core::alarm::alarm_rules_document(rules);
       },
       "[1].threshold is not a finite number"},
      {"rule deadband",
       [&] {
         auto r = rule_without_device();
         r.deadband = nan;
         return quarn_core::alarm::alarm_rules_document({r});
       },
       "[0].deadband is not a finite number"},
      {"group deadband",
       [&] {
         HistoryGroup g = group("g", "n");
         g.deadband = nan;
         // The same bad group stands twice, and the error must point to the first.
         return quarn_core::history::history_groups_document({g, g});
       },
       "[0].deadband is not a finite number"},
      {"equipment figure",
       [&] {
         OeeProjectConfig c;
         c.equipments = {equipment("e1"), equipment("e2")};
         // The path starts with a key here because this document is an object; the other three are
         // arrays, so theirs start with an index.
         c.equipments[1].planned_output = inf;
         return quarn_core::oee::oee_document(c);
       },
       "equipments[1].planned_output is not a finite number"},
  };
  // The prefix is the one text_of puts before a failure, so a document that was written after all
  // cannot match.
  for (const auto& row : rows) EXPECT_EQ(text_of(row.write()), "error: " + row.error) << row.what;
}

}  // namespace
