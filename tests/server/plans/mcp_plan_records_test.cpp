// Stored change plans: the action's two-stage reader with its messages and
// positions, the plan file's compact line and its round trip, the request's
// action word, and the plan and apply results.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "core/record/read.hpp"
#include "core/record/write.hpp"
#include "server/changes/delete_check.hpp"
#include "server/plans/persisted_plan.hpp"
#include "server/plans/plan_result.hpp"
#include "tags/refs/tag_reference.hpp"

namespace {

namespace core_json = quarn_core::json;
namespace record = quarn_core::record;
namespace autobind = quarn_design::autobind;
using namespace halvane::plans;
using ordered = nlohmann::ordered_json;
using quarn_core::screen::PointValue;
using quarn_core::tag_table::TagDef;

// Feeds stored-plan text to read_persisted_action() and read_persisted_plan(), writes plans with
// encode_persisted_plan(), and compares whole strings, so a change of wording, key order or number
// format shows up as a failure. Input tables cover the readers; for the writer, all_kinds() builds
// a list of plans that one test sends through write, read and write again and another takes apart
// by index. The last test turns plan and apply results into JSON, both through a value and
// straight from the record.
const std::string kTenWords =
    "`save_screen`, `patch_screen`, `delete_screen`, `auto_bind`, `rename_tag`, `delete_tag`, "
    "`upsert_alarm_rule`, `upsert_channel`, `delete_channel`, `upsert_tags`";

// "ok " and the action written back, or the error with its path and position.
std::string action_outcome(std::string_view text) {
  // An error on the action itself has an empty path and gets no prefix. One under a key starts
  // like "force: ", and a nested one like "tags[0]: ".
  auto a = read_persisted_action(text);
  if (a) return "ok " + record::to_compact(*a);
  const std::string path = record::path_text(a.error().path());
  return (path.empty() ? "" : path + ": ") + a.error().text();
}

TagDef named_tag(std::string name) {
  TagDef t;
  t.name = std::move(name);
  return t;
}

std::string plan_line(std::string_view action) {
  // The action is spliced in as it stands, valid or not. 71 characters come before it, which fixes
  // the columns expected of errors inside it.
  return R"({"id":"plan-120000-0001","action_label":"x","created_at_ms":5,"action":)" +
         std::string(action) + "}";
}

TEST(PersistedActionRead, TagStageThenKindKeys) {
  // Positions tell the two stages apart. A bad kind is placed at the end of its value, as in
  // {"kind":5} at column 9. Errors in the other keys are placed at the end of the whole action:
  // {"kind":"delete_screen","id":"s1"} is 34 characters long, hence column 34. Likewise a repeated
  // kind is reported at the second key, column 27, but a repeated name at the closing brace,
  // column 43. In array form the tag is not counted, so ["delete_tag"] has length 0.
  const struct Row {
    std::string in, want;
  } rows[] = {
      // The tag may follow the kind's keys; unknown keys and other kinds' keys are skipped.
      {R"({"id":"s1","cleanup_related":true,"kind":"delete_screen"})",
       R"(ok {"kind":"delete_screen","id":"s1","cleanup_related":true})"},
      {R"({"kind":"rename_tag","from":"A","to":"B","note":1,"name":"x"})",
       R"(ok {"kind":"rename_tag","from":"A","to":"B"})"},
      {R"(["delete_tag","T1"])", R"(ok {"kind":"delete_tag","name":"T1"})"},
      {R"(["delete_channel","c1",true])", R"(ok {"kind":"delete_channel","id":"c1","force":true})"},
      // Array form lengths, named by the kind.
      {R"(["delete_tag"])",
       "invalid length 0, expected struct variant PersistedAction::DeleteTag with 1 element at "
       "line 1 column 14"},
      {R"(["save_screen"])",
       "invalid length 0, expected struct variant PersistedAction::SaveScreen with 2 elements at "
       "line 1 column 15"},
      {R"(["patch_screen","s1",[]])",
       "invalid length 2, expected struct variant PersistedAction::PatchScreen with 3 elements at "
       "line 1 column 24"},
      {R"(["delete_tag","T1","T2"])",
       "invalid length 2, expected 1 element in sequence at line 1 column 24"},
      {"[]", "missing field `kind` at line 1 column 2"},
      // Every key is required and none takes null.
      {R"({"kind":"delete_screen","id":"s1"})",
       "missing field `cleanup_related` at line 1 column 34"},
      {R"({"kind":"delete_channel","id":"c1","force":null})",
       "force: invalid type: null, expected a boolean at line 1 column 48"},
      {R"({"kind":"delete_tag","name":7})",
       "name: invalid type: integer `7`, expected a string at line 1 column 30"},
      {R"({"kind":"patch_screen","id":"s1","ops":{},"sync_tags":false})",
       "ops: invalid type: map, expected a sequence at line 1 column 60"},
      {R"({"kind":"save_screen","screen":[],"sync_tags":false})",
       "screen: invalid type: sequence, expected struct Screen at line 1 column 52"},
      {R"({"kind":"save_screen","screen":"s","sync_tags":false})",
       "screen: invalid type: string \"s\", expected struct Screen at line 1 column 53"},
      {R"({"kind":"delete_tag","name":"a","name":"b"})",
       "duplicate field `name` at line 1 column 43"},
      {R"({"kind":"upsert_tags","tags":[{"desc":"d"}]})",
       "tags[0]: missing field `name` at line 1 column 44"},
      // The tag stage.
      {R"({"kind":"push_project"})",
       "kind: unknown variant `push_project`, expected one of " + kTenWords +
           " at line 1 column 22"},
      {R"({"kind":5})",
       "kind: invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {"5", "invalid type: integer `5`, expected internally tagged enum PersistedAction at line 1 "
            "column 1"},
      {R"("delete_tag")",
       "invalid type: string \"delete_tag\", expected internally tagged enum PersistedAction at "
       "line 1 column 12"},
      {R"({"kind":"delete_tag","kind":"delete_tag","name":"T"})",
       "duplicate field `kind` at line 1 column 27"},
      {R"({"name":"T1"})", "missing field `kind` at line 1 column 13"},
  };
  for (const Row& r : rows) EXPECT_EQ(action_outcome(r.in), r.want) << r.in;
}

// Errors of the kind's keys are placed where the action ended, not at the
// failing key; a malformed text is a syntax error where it stops.
TEST(PersistedActionRead, KindErrorsSitWhereTheActionEnded) {
  const std::string action = R"({"kind":"delete_screen","id":"s1",
"cleanup_related":"yes"
  })";
  const std::string text = "{\"id\":\"p\",\"action_label\":\"delete_screen\",\n"
                           "\"created_at_ms\":1,\"action\":" +
                           action + ",\n\"z\":0}";
  auto plan = read_persisted_plan(text);
  ASSERT_FALSE(plan);
  EXPECT_EQ(record::path_text(plan.error().path()), "action.cleanup_related");
  EXPECT_EQ(plan.error().text(),
            "invalid type: string \"yes\", expected a boolean at line 4 column 3");

  // A tag-stage error carries its own place.
  auto bad_kind = read_persisted_plan(plan_line("{\"kind\":\"nope\",\"name\":\"T\"}"));
  ASSERT_FALSE(bad_kind);
  // Column 85 is the 71 characters before the action plus the 14 of {"kind":"nope", which end at
  // the bad word.
  EXPECT_EQ(bad_kind.error().text(),
            "unknown variant `nope`, expected one of " + kTenWords + " at line 1 column 85");
}

TEST(PersistedPlanRead, EnvelopeRules) {
  const std::string action = R"({"kind":"delete_tag","name":"T1"})";
  // The envelope accepts reordered keys, an array of four in field order, an unknown key, trailing
  // white space and a negative time. In the two rows with "action":[] the action is wrong too, but
  // the fault that comes first in the text is the one reported.
  const struct Row {
    std::string in, want;  // want: "ok" or the error text without position
  } rows[] = {
      {plan_line(action), "ok"},
      {plan_line(action) + " \n\t", "ok"},
      {R"(["p","delete_tag",-3,["delete_tag","T1"]])", "ok"},
      {R"({"note":1,"action":{"kind":"delete_tag","name":"T1"},"created_at_ms":1,"id":"p",)"
       R"("action_label":"x"})",
       "ok"},
      {R"(["p","delete_tag",1])",
       "invalid length 3, expected struct PersistedPlan with 4 elements"},
      {R"({"id":"p","action_label":"x","created_at_ms":1})", "missing field `action`"},
      {R"({"id":"p","id":"q","action_label":"x","created_at_ms":1,"action":[]})",
       "duplicate field `id`"},
      {R"({"id":"p","action_label":"x","created_at_ms":1.5,"action":[]})",
       "invalid type: floating point `1.5`, expected i64"},
      {plan_line(action) + "x", "trailing characters"},
  };
  for (const Row& r : rows) {
    auto p = read_persisted_plan(r.in);
    EXPECT_EQ(p ? "ok" : p.error().message(), r.want) << r.in;
  }
}

TEST(PlanActionWord, FourteenWordsAndTheirMessages) {
  for (std::size_t i = 0; i < kPlanActionWords.size(); ++i) {
    // The result is the word's index in kPlanActionWords, so reordering that list changes what a
    // word reads as.
    auto w = read_plan_action_word(core_json::Value(std::string(kPlanActionWords[i])));
    ASSERT_TRUE(w) << kPlanActionWords[i];
    EXPECT_EQ(*w, i);
  }
  // These four words are known here but missing from the stored-action list, which is why
  // push_project is refused as a kind above.
  const std::string fourteen = kTenWords +
                               ", `install_plugin`, `rollback_plugin`, `uninstall_plugin`, "
                               "`push_project`";
  const struct Row {
    core_json::Value in;
    std::string want;
  } rows[] = {
      {core_json::Value("Delete_Tag"), "unknown variant `Delete_Tag`, expected one of " + fourteen},
      {core_json::Value("delete_tag "), "unknown variant `delete_tag `, expected one of " + fourteen},
      {core_json::Value(7), "invalid type: integer `7`, expected variant identifier"},
      {core_json::Value(nullptr), "invalid type: null, expected variant identifier"},
  };
  for (const Row& r : rows) {
    auto w = read_plan_action_word(r.in);
    ASSERT_FALSE(w) << r.want;
    EXPECT_EQ(w.error().text(), r.want);
    // The word is read from a value, not from text, so there is no line or column to report.
    EXPECT_FALSE(w.error().position());
  }
}

// A screen with a zone without lane, a zone with one and an extra key, a point
// with a value, and two unknown screen keys given in reverse order.
constexpr std::string_view kScreenText = R"({"id":"s1","title":"一号线 \u0001","archetype":"line",
  "zones":[{"id":"z1","name":"A"},{"id":"z2","name":"B","lane":"top","zk":{"b":1,"a":2}}],
  "questions":[{"q":"为什么","a":[1,2.5]}],
  "units":[{"id":"u1","name":"泵","points":[{"id":"p1","label":"压力","value":1.25,"tag":"PT1"}]}],
  "zz":[1],"aa":{"y":true,"x":null}})";

// Both matched and status_bindings hold an entry with an existing tag and one without, so that a
// written key can be checked for presence and for absence. The entries are filled by position, so
// moving a field in these types shifts the values.
autobind::AutoBindReport sample_report() {
  autobind::AutoBindReport r;
  r.screen_id = "s1";
  r.total_points = 3;
  r.already_bound = 1;
  r.candidate_count = 2;
  r.matched = {{"p1", "u1", "泵", "压力", "MPa", std::nullopt, "PT1", 90, {"名称相同"}},
               {"p2", "u1", "泵", "温度", "℃", "OLD", "TT1", 80, {}}};
  r.ambiguous = {{"p3", "u1", "泵", "流量", "", "选哪个？", {{"FT1", "流量1", "", 60, {"x"}}}}};
  r.unmatched = {{"p4", "link_0", "a→b", "转速", "rpm", "无候选"}};
  r.status_bindings = {{"u1", "泵", std::nullopt, "RUN1", 70, {}},
                       {"u2", "阀", "OLD_RUN", "RUN2", 75, {"y"}}};
  return r;
}

// One plan per kind, and two for channels. EmbeddedRecordsLeaveOutAbsentKeys picks entries 0, 3,
// 6, 7, 8 and 10 by position, so a new sample belongs at the end; inserted earlier, it would make
// that test look at the wrong record.
std::vector<PersistedPlan> all_kinds() {
  // EXPECT, because ASSERT needs a void function and this one returns a list. If the text fails to
  // read, value_or() below puts in a default screen and the test goes on, already marked as
  // failed.
  auto screen = record::from_text<quarn_core::screen::Screen>(kScreenText);
  EXPECT_TRUE(screen) << screen.error().text();

  quarn_core::alarm::AlarmRule rule;
  rule.id = "r1";
  rule.tag = "PT1";
  rule.threshold = 1.5;
  rule.device_screen_id = "s1";
  rule.device_unit_id = "u1";
  rule.message = "压力高";

  quarn_core::channel::ChannelConfig plain;
  plain.id = "ch1";
  // The keys stand out of order, nested ones too, and come out sorted when written.
  plain.params = *core_json::parse(R"({"port":502,"host":"127.0.0.1","opts":{"b":[],"a":0.5}})");
  // Copied before the plugin fields are set, so plain stays without plugin_id and
  // collect_mode_override and can show that both keys are left out.
  quarn_core::channel::ChannelConfig driver = plain;
  driver.kind = quarn_core::channel::ChannelKind::plugin_driver;
  driver.plugin_id = "drv";
  driver.collect_mode_override = quarn_core::tag_table::CollectPolicy::on_demand;

  // Three tags go into one plan: one with very small and very large numbers, one with a text as
  // initial value, and T0 with nothing but a name. T0 has to stay last, because a later test
  // searches from it to the end.
  TagDef full;
  full.name = "温度";
  full.lo = -10.0;
  full.hi = 1e300;
  full.decimals = 2;
  full.scale = 0.1;
  full.initial_value = PointValue(3.0);
  TagDef text_value;
  text_value.name = "S1";
  text_value.initial_value = PointValue("开");

  const std::vector<PersistedAction> actions = {
      SaveScreen{screen.value_or(quarn_core::screen::Screen{}), true},
      PatchScreen{"s1", {core_json::Object{}, core_json::Value(3), core_json::Value("y")}, false},
      DeleteScreen{"s1", true},
      AutoBind{"s1", sample_report()},
      RenameTag{"A", "B"},
      DeleteTag{"T1"},
      UpsertAlarmRule{rule},
      UpsertChannel{plain},
      UpsertChannel{driver},
      DeleteChannel{"ch1", false},
      UpsertTags{{full, text_value, named_tag("T0")}},
  };
  std::vector<PersistedPlan> plans;
  // Times run from -2 to 8 over the eleven plans, taking in negative values and zero.
  std::int64_t t = -2;
  for (const auto& a : actions) {
    plans.push_back({"plan-120000-" + std::to_string(plans.size()),
                     std::string(kind_word(a)), t++, a});
  }
  return plans;
}

TEST(PersistedPlanWrite, EveryKindReadsBackEqualAndWritesTheSameBytes) {
  for (const PersistedPlan& plan : all_kinds()) {
    SCOPED_TRACE(plan.action_label);
    auto line = encode_persisted_plan(plan);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(line->find('\n'), std::string::npos);
    auto back = read_persisted_plan(*line);
    ASSERT_TRUE(back) << back.error().text() << "\n" << *line;
    EXPECT_EQ(*back, plan);
    EXPECT_EQ(encode_persisted_plan(*back).value_or(""), *line);
    // ordered_json keeps the key order and dump() adds no white space, so a compact line must come
    // back unchanged.
    EXPECT_EQ(ordered::parse(*line).dump(), *line) << "not one compact line";
  }
}

// The null point value goes out as null, and null reads back as no value: the
// one field that does not come back equal.
TEST(PersistedPlanWrite, NullInitialValueComesBackAbsent) {
  TagDef tag;
  tag.name = "T1";
  tag.initial_value = PointValue{};
  // initial_value holds a null PointValue here, which is different from holding no value.
  const PersistedPlan plan{"p", "upsert_tags", 1, UpsertTags{{tag}}};
  auto line = encode_persisted_plan(plan);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("initial_value":null)"), std::string::npos) << *line;
  auto back = read_persisted_plan(*line);
  ASSERT_TRUE(back);
  // A reference, because the null is put back into the plan that was read; if the plans are then
  // equal, nothing else was lost on the way.
  auto& tags = std::get<UpsertTags>(back->action).tags;
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].initial_value, std::nullopt);
  tags[0].initial_value = PointValue{};
  EXPECT_EQ(*back, plan) << "only initial_value differs";
}

TEST(PersistedPlanWrite, GoldenLines) {
  // A failed write becomes an empty string, which matches no expected line and makes
  // ordered::parse throw. The label is taken before a is moved from.
  auto encoded = [](PersistedAction a, std::int64_t at = 1'767'225'600'000) {
    const std::string label(kind_word(a));
    return encode_persisted_plan({"plan-120000-0001", label, at, std::move(a)}).value_or("");
  };
  auto action_of = [](const std::string& line) {
    return ordered::parse(line)["action"].dump();
  };
  // The operations are given as text, so that a spelling such as 2.50 or an unsorted object goes
  // through the reader first.
  auto read_ops = [](std::string_view ops) {
    auto a = read_persisted_action(R"({"kind":"patch_screen","id":"s","sync_tags":false,"ops":)" +
                                   std::string(ops) + "}");
    EXPECT_TRUE(a) << a.error().text();
    return a ? record::to_compact(*a) : std::string();
  };

  const std::string del = encoded(DeleteTag{"T1"});
  EXPECT_EQ(del,
            R"({"id":"plan-120000-0001","action_label":"delete_tag","created_at_ms":1767225600000,)"
            R"("action":{"kind":"delete_tag","name":"T1"}})");
  const ordered tree = ordered::parse(del);
  EXPECT_EQ(tree, (ordered{{"id", "plan-120000-0001"},
                           {"action_label", "delete_tag"},
                           {"created_at_ms", 1767225600000},
                           {"action", {{"kind", "delete_tag"}, {"name", "T1"}}}}));

  EXPECT_EQ(action_of(encoded(DeleteChannel{"ch1", false})),
            R"({"kind":"delete_channel","id":"ch1","force":false})");
  EXPECT_EQ(action_of(encoded(PatchScreen{"s", {}, false})),
            R"({"kind":"patch_screen","id":"s","ops":[],"sync_tags":false})");
  EXPECT_EQ(action_of(encoded(UpsertTags{})), R"({"kind":"upsert_tags","tags":[]})");
  // Inside an operation the keys are sorted, so op comes before value, while the action's own keys
  // keep their fixed order.
  EXPECT_EQ(read_ops(R"([{"value":1,"op":"x"}])"),
            R"({"kind":"patch_screen","id":"s","ops":[{"op":"x","value":1}],"sync_tags":false})");
  EXPECT_EQ(read_ops(R"([{"op":"x"},3,"y",2.50,-7])"),
            R"({"kind":"patch_screen","id":"s","ops":[{"op":"x"},3,"y",2.5,-7],"sync_tags":false})");

  // The control character, quote, backslash and line break are escaped, which keeps the plan on
  // one line; the slash and the Chinese text are written as they are.
  const std::string named = encoded(RenameTag{"温度\x01", "a\"b\\/\n"}, -42);
  EXPECT_EQ(named, R"({"id":"plan-120000-0001","action_label":"rename_tag","created_at_ms":-42,)"
                   R"("action":{"kind":"rename_tag","from":"温度\u0001","to":"a\"b\\/\n"}})");
  EXPECT_EQ(ordered::parse(named)["action"]["from"], "温度\x01");
  EXPECT_EQ(ordered::parse(named)["created_at_ms"], -42);

  quarn_core::channel::ChannelConfig ch;
  ch.id = "ch1";
  // With id and kind set, the other keys show the defaults. Empty strings and empty params are
  // still written, while the unset plugin_id and collect_mode_override are left out.
  ch.kind = quarn_core::channel::ChannelKind::ulto;
  EXPECT_EQ(action_of(encoded(UpsertChannel{ch})),
            R"({"kind":"upsert_channel","channel":{"id":"ch1","name":"","kind":"ulto",)"
            R"("protocol":"","enabled":true,"default_poll_ms":2000,"timeout_ms":2500,"params":{}}})");
}

// What the embedded records leave out, and what they always write.
TEST(PersistedPlanWrite, EmbeddedRecordsLeaveOutAbsentKeys) {
  const auto plans = all_kinds();
  auto text_of = [&](std::size_t i) { return encode_persisted_plan(plans[i]).value_or(""); };
  // Parsing and dumping again cuts out the record but keeps its key order, so the parts below can
  // be matched as literal text.
  const std::string screen = ordered::parse(text_of(0))["action"]["screen"].dump();
  const std::string rule = ordered::parse(text_of(6))["action"]["rule"].dump();
  const std::string tags = ordered::parse(text_of(10))["action"]["tags"].dump();
  const std::string report = ordered::parse(text_of(3))["action"]["report"].dump();
  // part is looked for as a substring; where present is false it must not occur. A match can prove
  // absence as well: {"id":"z1","name":"A"} closes right after the name, so no lane was written.
  // The T0 rows search from T0 to the end, since the first tag does have lo, decimals and
  // initial_value.
  const struct Row {
    std::string text, part;
    bool present;
  } rows[] = {
      {screen, R"({"id":"z1","name":"A"})", true},
      {screen, R"({"id":"z2","name":"B","lane":"top","zk":{"a":2,"b":1}})", true},
      {screen, R"("questions":[{"a":[1,2.5],"q":"为什么"}])", true},
      {screen, R"("title":"一号线 \u0001")", true},
      {screen, R"("aa":{"x":null,"y":true},"zz":[1]})", true},  // extra keys last, sorted
      {screen, R"("hero")", false},
      {screen, R"("parent_screen_id")", false},
      {rule, R"("enabled":true,"device_screen_id":"s1","device_unit_id":"u1","device_name":"")",
       true},
      {text_of(7), R"("plugin_id")", false},
      {text_of(7), R"("collect_mode_override")", false},
      {text_of(7), R"("params":{"host":"127.0.0.1","opts":{"a":0.5,"b":[]},"port":502})", true},
      {text_of(8), R"("kind":"plugin_driver","plugin_id":"drv")", true},
      {text_of(8), R"("collect_mode_override":"on_demand")", true},
      {tags, R"("lo":-10.0,"hi":1e+300,"scale":0.1,"offset":0.0,"decimals":2,)", true},
      {tags, R"("initial_value":3.0})", true},
      {tags, R"("initial_value":"开"})", true},
      {tags, R"({"name":"T0",)", true},
      {tags, R"("channel_id":"","device":"","address":"")", true},
      {tags.substr(tags.find(R"({"name":"T0")")), R"("lo")", false},
      {tags.substr(tags.find(R"({"name":"T0")")), R"("decimals")", false},
      {tags.substr(tags.find(R"({"name":"T0")")), R"("initial_value")", false},
      {report, R"("unit":"MPa","recommended_tag":"PT1")", true},  // no existing_tag
      {report, R"("existing_tag":"OLD","recommended_tag":"TT1")", true},
      {report, R"("unit_name":"泵","recommended_tag":"RUN1")", true},
      {report, R"("existing_status_tag":"OLD_RUN")", true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.text.find(r.part) != std::string::npos, r.present) << r.part << "\n" << r.text;
  }
}

TEST(PersistedPlanWrite, NonFiniteFloatsAreRefusedWithTheirPath) {
  TagDef tag;
  tag.name = "T1";
  tag.scale = std::numeric_limits<double>::quiet_NaN();
  quarn_core::alarm::AlarmRule rule;
  rule.id = "r1";
  rule.threshold = -std::numeric_limits<double>::infinity();
  // A plain T0 stands in front, so the path has to name index 1. JSON has no form for NaN or
  // infinity, so the whole plan is refused.
  const struct Row {
    PersistedAction action;
    std::string want;
  } rows[] = {
      {UpsertTags{{named_tag("T0"), tag}}, "action.tags[1].scale is not a finite number"},
      {UpsertAlarmRule{rule}, "action.rule.threshold is not a finite number"},
  };
  for (const Row& r : rows) {
    auto line = encode_persisted_plan({"p", "x", 0, r.action});
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().message(), r.want);
  }
  // An absent limit is left out, never null, whatever its float would be.
  tag.scale = 1.0;
  // An infinity is refused as a threshold but passes as lo. The scale is made finite first, or it
  // would fail the write by itself.
  tag.lo = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(encode_persisted_plan({"p", "x", 0, UpsertTags{{tag}}}));
}

TEST(PlanResults, ValueAndCompactForms) {
  // Neither plan_id nor expires_in_sec is set here, and both keys must then be missing from the
  // output, not null.
  PlanResult open;
  open.action = "delete_tag";
  open.summary = "删除标签 T1";
  open.warnings = {"w"};
  open.impact = record::to_value(quarn_tags::refs::ImportRowAction{
      "T1", "delete", true, "仍被引用", {{"s1", "一号线", "u1/p1", {}}}});
  // Through a value the keys come out sorted by name; written straight from the record, as at the
  // end of this test, they follow a fixed order that starts with ok.
  const core_json::Value open_value = record::to_value(open);
  EXPECT_EQ(core_json::to_compact(open_value),
            R"({"action":"delete_tag","blocked":false,"errors":[],"executable":false,)"
            R"("impact":{"action":"delete","blocked":true,"reason":"仍被引用","references":)"
            R"([{"kind":"screen_unit_point","location":"u1/p1","target_id":"s1",)"
            R"("target_name":"一号线"}],"tag":"T1"},"requires_confirmation":true,)"
            R"("summary":"删除标签 T1","warnings":["w"]})");

  PlanResult stored = open;
  stored.action = "delete_screen";
  stored.executable = true;
  stored.plan_id = "plan-120000-0001";
  stored.expires_in_sec = kPlanExpiresInSec;
  halvane::changes::DeleteCheck check;
  check.screen_id = "s1";
  check.unit_count = 2;
  check.alarm_rules = {{"r1", "高", "PT1"}};
  stored.impact = record::to_value(check);
  const ordered tree = ordered::parse(core_json::to_compact(record::to_value(stored)));
  std::vector<std::string> keys;
  for (const auto& [k, v] : tree.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "blocked", "errors", "executable",
                                            "expires_in_sec", "impact", "plan_id",
                                            "requires_confirmation", "summary", "warnings"}));
  // 86400 s is 24 * 60 * 60, one day.
  EXPECT_EQ(tree["expires_in_sec"], 86400);
  EXPECT_EQ(tree["plan_id"], "plan-120000-0001");
  EXPECT_EQ(tree["impact"].dump(), core_json::to_compact(record::to_value(check)));

  // details is a JSON value inside a record, so its keys are sorted in both forms, backup before
  // removed and a before z, while the outer keys change places.
  const PlanApplyResult applied{true, "plan-120000-0001", "delete_screen", "已删除",
                                *core_json::parse(R"({"removed":{"z":1,"a":[]},"backup":"b1"})")};
  EXPECT_EQ(core_json::to_compact(record::to_value(applied)),
            R"({"action":"delete_screen","details":{"backup":"b1","removed":{"a":[],"z":1}},)"
            R"("ok":true,"plan_id":"plan-120000-0001","summary":"已删除"})");
  EXPECT_EQ(record::to_compact(applied),
            R"({"ok":true,"plan_id":"plan-120000-0001","action":"delete_screen",)"
            R"("summary":"已删除","details":{"backup":"b1","removed":{"a":[],"z":1}}})");
}

}  // namespace
