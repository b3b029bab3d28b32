/*
 * Pins the JSON text of the tag replies, where key order and left-out keys count as much as
 * values. Rows are built as plain structs from a default tag, turned into compact text by the
 * record writer, by an emitter or by typed_reply, and compared with string literals. Most wants
 * share one literal for the members a default tag writes, so a changed default or a reordered
 * member shows up in several tests together. The table tests use EXPECT checks under a trace
 * naming the row, so one wrong text does not hide the others.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/record/write.hpp"
#include "core/tag_table/poll_intervals.hpp"
#include "server/http/typed_reply.hpp"
#include "server/tags_api/tag_replies.hpp"
#include "server/tags_api/tag_view.hpp"

namespace {

namespace core_json = quarn_core::json;
namespace record = quarn_core::record;
using namespace halvane::tags_api;
using quarn_core::tag_table::DataType;
using quarn_core::tag_table::TagKind;
using quarn_tags::refs::TagReferenceKind;

// The member writers put out a key and its value but no braces, so they need an open object around
// them. take() is called on the emitter as an rvalue, which ends its use, so it has to come after
// end_object().
std::string in_object(const std::function<void(core_json::Emitter&)>& members) {
  core_json::Emitter e;
  e.begin_object();
  members(e);
  e.end_object();
  return std::move(e).take();
}

// Compact text has no white space between tokens, which is why the wanted literals have none
// either.
std::string row_text(const TagView& row) {
  return record::to_compact(row);
}

// Everything but the name keeps its default. kDefaultTail spells out those defaults, so setting
// another member here would break the texts built from it.
TagDef plain_tag(std::string name) {
  TagDef t;
  t.name = std::move(name);
  return t;
}

// The fifteen members every tag writes, from `desc` on, for a default tag.
constexpr const char* kDefaultTail =
    R"("desc":"","group":"默认分组","kind":"io","data_type":"float","access":"read_only",)"
    R"("unit":"","scale":1.0,"offset":0.0,"channel_id":"","device":"","address":"",)"
    R"("poll_interval_ms":1000,"collect_mode":"auto","expression":"")";

TEST(TagReplies, RowTexts) {
  // No collect policy is given, and the wanted text then ends at "used" without a collect_policy
  // key. Limits, decimals and initial value are left unset in the same way and leave no key.
  const TagView never_read{.tag = plain_tag("T1"), .live = unpolled_live("T1")};

  TagView null_initial{.tag = plain_tag("T2"), .live = unpolled_live("T2")};
  // A default PointValue is a value that is set and happens to be null. The key is therefore
  // written as "initial_value":null, while the row above, which leaves the member alone, has no
  // such key.
  null_initial.tag.initial_value = PointValue();

  // Sets the optional members too, to fix their places: lo, hi and sp stand between unit and
  // scale, decimals follows offset, and initial_value follows expression. The reference is built
  // as id, name, location, kind but written with its kind first.
  TagView full{
      .tag = plain_tag("PT101"),
      .live = {"PT101", PointValue(0.85), PointQuality::good, "2024-03-15 08:30:00", "ulto"},
      .references = {{"s1", "一号泵房", "单元「1号泵」点位「出口压力」",
                      TagReferenceKind::screen_unit_point}},
      .used = true,
      .collect_policy = TagCollectPolicy{quarn_core::tag_table::CollectPolicy::reactive, "reactive",
                                         "画面打开时采集"}};
  full.tag.desc = "出口压力";
  full.tag.unit = "MPa";
  full.tag.lo = 0.0;
  full.tag.hi = 1.6;
  full.tag.sp = 0.8;
  full.tag.decimals = 2;
  full.tag.initial_value = PointValue(0.5);

  // An idle system tag has no value yet its quality is good and its source is "system", unlike the
  // unpolled rows, which are "not_inited". Its policy also shows that mode and effective are
  // separate members: "auto" against "system".
  TagView system_row{.tag = plain_tag("$sys.uptime"),
                     .live = idle_system_live("$sys.uptime"),
                     .collect_policy = system_tag_policy()};
  // plain_tag gives an io tag of type float, so kind and type must be changed by hand to get
  // "system" and "int" in the text.
  system_row.tag.kind = TagKind::system;
  system_row.tag.data_type = DataType::int_;

  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  // kDefaultTail starts at "desc" and ends without a comma. A want built from it therefore
  // supplies the opening brace and name before it, and begins what follows with a comma.
  const Case cases[] = {
      {"never read, no limits, decimals or initial value, no plan entry", row_text(never_read),
       std::string(R"({"name":"T1",)") + kDefaultTail +
           R"(,"live":{"name":"T1","value":null,"quality":"not_inited","updated_at":"",)"
           R"("source":"unpolled"},"references":[],"used":false})"},
      {"initial value set to null", row_text(null_initial),
       std::string(R"({"name":"T2",)") + kDefaultTail +
           R"(,"initial_value":null,"live":{"name":"T2","value":null,"quality":"not_inited",)"
           R"("updated_at":"","source":"unpolled"},"references":[],"used":false})"},
      {"every member set", row_text(full),
       R"({"name":"PT101","desc":"出口压力","group":"默认分组","kind":"io","data_type":"float",)"
       R"("access":"read_only","unit":"MPa","lo":0.0,"hi":1.6,"sp":0.8,"scale":1.0,"offset":0.0,)"
       R"("decimals":2,"channel_id":"","device":"","address":"","poll_interval_ms":1000,)"
       R"("collect_mode":"auto","expression":"","initial_value":0.5,)"
       R"("live":{"name":"PT101","value":0.85,"quality":"good",)"
       R"("updated_at":"2024-03-15 08:30:00","source":"ulto"},)"
       R"("references":[{"kind":"screen_unit_point","target_id":"s1","target_name":"一号泵房",)"
       R"("location":"单元「1号泵」点位「出口压力」"}],"used":true,)"
       R"("collect_policy":{"mode":"reactive","effective":"reactive","reason":"画面打开时采集"}})"},
      {"system tag without a value", row_text(system_row),
       R"({"name":"$sys.uptime","desc":"","group":"默认分组","kind":"system","data_type":"int",)"
       R"("access":"read_only","unit":"","scale":1.0,"offset":0.0,"channel_id":"","device":"",)"
       R"("address":"","poll_interval_ms":1000,"collect_mode":"auto","expression":"",)"
       R"("live":{"name":"$sys.uptime","value":null,"quality":"good","updated_at":"",)"
       R"("source":"system"},"references":[],"used":false,)"
       R"("collect_policy":{"mode":"auto","effective":"system","reason":"系统内置只读运行变量"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(TagReplies, ListBodyWithoutOwnTags) {
  // Two rows are the fewest that show the separator between array elements.
  const std::vector<TagView> system_rows{{.tag = plain_tag("$a"),
                                          .live = idle_system_live("$a"),
                                          .collect_policy = system_tag_policy()},
                                         {.tag = plain_tag("$b"),
                                          .live = idle_system_live("$b"),
                                          .collect_policy = system_tag_policy()}};
  // The calls run in the order the keys must appear: tags, system_tags, summary, then the allowed
  // intervals. The empty list still writes its key, as "tags":[].
  const std::string body = in_object([&](core_json::Emitter& e) {
    write_tag_list_member(e, "tags", {});
    write_tag_list_member(e, "system_tags", system_rows);
    // System rows reach the summary just as a number. Both rows here are still of kind io, as
    // plain_tag leaves them, yet the summary must say "io":0 and "system":2.
    write_summary_member(e, usage_summary({}, system_rows.size()));
    quarn_core::tag_table::write_allowed_poll_intervals_member(e);
  });
  // Checks the start, the joint between the two rows and the end; the full text of a row is
  // covered by RowTexts.
  EXPECT_TRUE(body.starts_with(R"({"tags":[],"system_tags":[{"name":"$a",)")) << body;
  EXPECT_NE(body.find(R"(},{"name":"$b",)"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with(
      R"(}],"summary":{"total":0,"used":0,"unused":0,"io":0,"internal":0,"calc":0,"system":2,)"
      R"("bad_quality":0},"allowed_poll_intervals_ms":[100,500,1000,2000,5000,10000]})"))
      << body;
}

TEST(TagReplies, UsageCounts) {
  // The used flag is set by hand alongside the reference, so the two agree in each row built here.
  auto row = [](TagKind kind, PointQuality q, bool referenced) {
    TagView v{.tag = plain_tag("t"), .live = unpolled_live("t")};
    v.tag.kind = kind;
    v.live.quality = q;
    if (referenced) v.references = {{"r1", "规则", "监控点位", TagReferenceKind::alarm_rule}};
    v.used = referenced;
    return v;
  };
  const std::vector<TagView> own{
      row(TagKind::io, PointQuality::good, true),
      row(TagKind::io, PointQuality::not_inited, false),  // never read: bad quality
      row(TagKind::internal, PointQuality::uncertain, true),
      row(TagKind::calc, PointQuality::good, false),
      row(TagKind::system, PointQuality::good, false),  // counts in the total only
  };
  // Rows one and three are referenced, so used is 2 and unused 5 - 2 = 3. The kinds add up to 2 +
  // 1 + 1 = 4 because the fifth row is a system tag, and system is the 7 passed in, not a count of
  // rows. Not_inited and uncertain both count as bad quality, giving 2.
  EXPECT_EQ(usage_summary(own, 7), (TagUsageSummary{.total = 5,
                                                    .used = 2,
                                                    .unused = 3,
                                                    .io = 2,
                                                    .internal = 1,
                                                    .calc = 1,
                                                    .system = 7,
                                                    .bad_quality = 2}));
}

TEST(TagReplies, SaveResultAndErrorBodies) {
  // Used twice below: nested under "impact" in a refusal with status 409, and as the whole body of
  // a reply with status 200.
  const ImportRowAction blocked{"PT101",
                                "delete",
                                true,
                                "点位仍被引用，不能删除",
                                {{"g1", "温度", "归档点位", TagReferenceKind::history_group}}};
  struct Case {
    const char* what;
    halvane::http::Response reply;
    unsigned status;
    std::string body;
  };
  // Without a status argument typed_reply answers 200. A save that touches nothing still writes an
  // empty array and a 0, whereas an error result leaves out details, impact and row_errors when
  // they are not set. Row 18446744073709551615 is the largest 64-bit unsigned value; passing it
  // through a double would round it up to ...616, so the text proves that integers are written
  // exactly.
  const Case cases[] = {
      {"saved tag", halvane::http::typed_reply(TagSaveResult{plain_tag("T1"), {"s1", "s2"}, 3}),
       200,
       std::string(R"({"tag":{"name":"T1",)") + kDefaultTail +
           R"(},"touched_screens":["s1","s2"],"touched_alarms":3})"},
      {"saved tag touching nothing",
       halvane::http::typed_reply(201, TagSaveResult{plain_tag("T1")}), 201,
       std::string(R"({"tag":{"name":"T1",)") + kDefaultTail +
           R"(},"touched_screens":[],"touched_alarms":0})"},
      {"message only", halvane::http::typed_reply(404, ImportResult{"点位不存在：T9"}), 404,
       R"({"error":"点位不存在：T9"})"},
      {"validation messages",
       halvane::http::typed_reply(
           400, ImportResult{"点位校验失败", std::vector<std::string>{"名称不能为空"}}),
       400, R"({"error":"点位校验失败","details":["名称不能为空"]})"},
      {"delete refused by references",
       halvane::http::typed_reply(409, ImportResult{.error = "点位仍被引用", .impact = blocked}),
       409,
       R"({"error":"点位仍被引用","impact":{"tag":"PT101","action":"delete","blocked":true,)"
       R"("reason":"点位仍被引用，不能删除","references":[{"kind":"history_group",)"
       R"("target_id":"g1","target_name":"温度","location":"归档点位"}]}})"},
      {"refused import",
       halvane::http::typed_reply(
           400,
           ImportResult{.error = "导入失败",
                        .row_errors =
                            std::vector<ImportRowError>{
                                {"CSV", 3, "data_type", "未知数据类型：double"},
                                {"公式校验", 18446744073709551615u, "expression", "未知点位"}}}),
       400,
       R"({"error":"导入失败","row_errors":[{"sheet":"CSV","row":3,"field":"data_type",)"
       R"("message":"未知数据类型：double"},{"sheet":"公式校验","row":18446744073709551615,)"
       R"("field":"expression","message":"未知点位"}]})"},
      {"impact reply", halvane::http::typed_reply(blocked), 200,
       R"({"tag":"PT101","action":"delete","blocked":true,"reason":"点位仍被引用，不能删除",)"
       R"("references":[{"kind":"history_group","target_id":"g1","target_name":"温度",)"
       R"("location":"归档点位"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.reply.status(), c.status);
    // Checked for the error rows too: a refusal is JSON just like a success.
    EXPECT_EQ(c.reply.headers().first("Content-Type"), "application/json");
    EXPECT_EQ(c.reply.body_text(), c.body);
  }
}

}  // namespace
