/*
 * Checks how the result records of tag operations are written as JSON, by two routes. The direct
 * route turns a record into compact text with the fields in the record's own order; the other
 * builds a JSON value first, and writing that value sorts the keys. One refused deletion is shared
 * by both checks, so the same data shows the two orders side by side. A last test covers the enum
 * words inside a full tag definition.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/record/record.hpp"
#include "core/tag_table/tag_def.hpp"
#include "tags/batch/batch_create_result.hpp"
#include "tags/refs/tag_reference.hpp"

namespace {

namespace json = quarn_core::json;
namespace record = quarn_core::record;
using quarn_core::tag_table::CollectPolicy;
using quarn_core::tag_table::DataType;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;
using quarn_tags::batch::BatchCreateResult;
using quarn_tags::refs::ImportRowAction;
using quarn_tags::refs::TagReference;
using quarn_tags::refs::TagReferenceKind;

// A deletion refused by two screen points and one alarm rule.
ImportRowAction refused_delete() {
  // Filled by position: tag, action, blocked, reason, references. Within a reference the kind
  // comes last here but is written first in the direct text. The second entry has an empty target
  // name, which must appear as "" and not be left out.
  return {"PT101",
          "delete",
          true,
          "点位仍被引用，不能删除",
          {{"s1", "一号泵房", "单元「1号泵」点位「出口压力」", TagReferenceKind::screen_unit_point},
           {"s1", "", "连线「P1→P2」点位「流量」", TagReferenceKind::screen_link_point},
           {"r1", "出口压力高", "监控点位", TagReferenceKind::alarm_rule}}};
}

// Each row holds text already written next to the text expected, so the writing happens while the
// table is built and the loop merely compares. An empty list is written as [], and names keep
// their given order: P3, P1, P2 is not sorted. The row with every reference kind fixes the word
// for each enum value.
TEST(TagResultRecords, CompactText) {
  struct Row {
    const char* what;
    std::string written;
    std::string text;
  };
  const Row rows[] = {
      {"an impact without references",
       record::to_compact(ImportRowAction{"T1", "delete", false, "可以删除", {}}),
       R"({"tag":"T1","action":"delete","blocked":false,"reason":"可以删除","references":[]})"},
      {"a refused deletion", record::to_compact(refused_delete()),
       R"({"tag":"PT101","action":"delete","blocked":true,"reason":"点位仍被引用，不能删除",)"
       R"("references":[{"kind":"screen_unit_point","target_id":"s1","target_name":"一号泵房",)"
       R"("location":"单元「1号泵」点位「出口压力」"},)"
       R"({"kind":"screen_link_point","target_id":"s1","target_name":"",)"
       R"("location":"连线「P1→P2」点位「流量」"},)"
       R"({"kind":"alarm_rule","target_id":"r1","target_name":"出口压力高",)"
       R"("location":"监控点位"}]})"},
      {"every reference kind",
       record::to_compact(std::vector<TagReferenceKind>{
           TagReferenceKind::screen_unit_point, TagReferenceKind::screen_link_point,
           TagReferenceKind::calc_tag, TagReferenceKind::alarm_rule,
           TagReferenceKind::history_group, TagReferenceKind::oee_config}),
       R"(["screen_unit_point","screen_link_point","calc_tag","alarm_rule","history_group",)"
       R"("oee_config"])"},
      {"a batch of three", record::to_compact(BatchCreateResult{3, {"P3", "P1", "P2"}}),
       R"({"added":3,"names":["P3","P1","P2"]})"},
      {"an empty batch", record::to_compact(BatchCreateResult{}), R"({"added":0,"names":[]})"},
      {"data types in the list's order",
       record::to_compact(std::vector<DataType>{DataType::int_, DataType::bool_}),
       R"(["int","bool"])"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.written, row.text) << row.what;
}

// Keys come out alphabetically at both levels: tag moves from first to last, and location moves
// ahead of target_id. Array elements keep their order. In the batch result added already sorts
// before names, so both routes give the same text there.
TEST(TagResultRecords, ValueFormSortsKeys) {
  EXPECT_EQ(
      json::to_compact(record::to_value(refused_delete())),
      R"({"action":"delete","blocked":true,"reason":"点位仍被引用，不能删除",)"
      R"("references":[{"kind":"screen_unit_point","location":"单元「1号泵」点位「出口压力」",)"
      R"("target_id":"s1","target_name":"一号泵房"},)"
      R"({"kind":"screen_link_point","location":"连线「P1→P2」点位「流量」",)"
      R"("target_id":"s1","target_name":""},)"
      R"({"kind":"alarm_rule","location":"监控点位","target_id":"r1",)"
      R"("target_name":"出口压力高"}],"tag":"PT101"})");
  EXPECT_EQ(json::to_compact(record::to_value(BatchCreateResult{1, {"A"}})),
            R"({"added":1,"names":["A"]})");
  EXPECT_EQ(json::to_compact(record::to_value(std::vector<DataType>{DataType::string})),
            R"(["string"])");
}

// Tag words go out bare, in replies and in tool results alike.
TEST(TagResultRecords, TagWordsAreBareStrings) {
  TagDef t;
  t.name = "C1";
  t.kind = TagKind::calc;
  t.data_type = DataType::bool_;
  t.collect_mode = CollectPolicy::on_demand;
  const std::string compact = record::to_compact(t);
  // Searches for a fragment instead of the whole text, so other fields of the tag may change
  // freely. It still requires data_type to follow kind directly, and the quotes show a plain
  // string, not an object or number.
  EXPECT_NE(compact.find(R"("kind":"calc","data_type":"bool")"), std::string::npos) << compact;
  EXPECT_NE(compact.find(R"("collect_mode":"on_demand")"), std::string::npos) << compact;
  const json::Value value = record::to_value(t);
  // The lookup yields a null pointer for an absent key. Returning a marker string instead makes
  // the comparison fail with a readable value, where dereferencing would crash the test.
  auto at = [&](std::string_view key) {
    const json::Value* v = value.as_object().find(key);
    return v ? *v : json::Value("<missing>");
  };
  EXPECT_EQ(at("kind"), json::Value("calc"));
  EXPECT_EQ(at("data_type"), json::Value("bool"));
  EXPECT_EQ(at("collect_mode"), json::Value("on_demand"));
}

}  // namespace
