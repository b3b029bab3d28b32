// Partial edits: each op's effect on a small valid screen, compared as the
// whole compact screen, and each refusal's exact message.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/screen/screen_json.hpp"
#include "design/patch/patch_screen.hpp"
#include "support/project_dir.hpp"

namespace {

namespace json = quarn_core::json;
namespace qs = quarn_core::screen;
using halvane_test::ScreenBuilder;
using quarn_design::patch::patch_screen;

// Three units, two groups, two links, zones and panels with a kept key.
qs::Screen base_screen() {
  // A point is addressed by its unit and tag together, so FT1 on p1 is p1-FT1 in the panels and
  // the tag maps below.
  qs::Screen s = ScreenBuilder("line-01", "一号线")
                     .unit("p1", "泵", {"FT1"})
                     .unit("p2", "罐", {"LT1"})
                     .unit("p3", "阀");
  // Taken after the last unit is added, because growing the vector could move the units and leave
  // this reference dangling.
  qs::Unit& p1 = s.units[0];
  p1.kind = "pump";
  p1.status_tag = "P1_RUN";
  p1.status_map = {{"1", "run"}};
  // A key outside the unit's own fields. The cases that edit p1 expect it to survive.
  p1.kept_keys.insert_or_assign("color", json::Value("#336699"));
  s.zones.push_back({.id = "z1", .name = "一区", .lane = {}, .kept_keys = {}});
  qs::Group& g1 = s.groups.emplace_back();
  g1.id = "g1";
  g1.kind = "parallel";
  g1.members = {"p1", "p2"};
  g1.note = "并联";
  // Adding this group may move g1, so g1 has to be filled completely before this line. The same
  // holds for the links a and b.
  qs::Group& g2 = s.groups.emplace_back();
  g2.id = "g2";
  g2.kind = "cell";
  // p3 is the only member, so removing that unit empties the group and makes the screen invalid.
  g2.members = {"p3"};
  qs::Link& a = s.links.emplace_back();
  a.from = "p1";
  a.to = "p2";
  // The label and the point are there to be lost: replacing this link whole must drop both.
  a.label = "主管";
  qs::PointDef& pt = a.points.emplace_back();
  pt.id = "l-PT1";
  pt.label = "压力";
  pt.tag = "PT1";
  qs::Link& b = s.links.emplace_back();
  b.from = "p2";
  b.to = "p3";
  // These references to p1-FT1 stay in place when p1 is removed; the removal case expects the
  // panels unchanged.
  s.panels.kpis.push_back({.label = "产量", .ref = "p1-FT1", .value = {}, .unit = "t"});
  s.panels.trend = qs::TrendConfig{.title = "趋势", .series = {"p1-FT1"}};
  s.panels.kept_keys.insert_or_assign("controls", json::Value(json::Array{}));
  return s;
}

// Text that is not a JSON array is reported as a failure and gives an empty list, so the caller
// does not read a failed result.
json::Array ops_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->is_array()) << text;
  return v && v->is_array() ? v->as_array() : json::Array{};
}

// A row is either a refusal, with its exact message, or a success, with a function that applies
// the same change by hand. On success expected is called, so it must hold a function even when
// nothing changes.
struct PatchRow {
  std::string ops;
  std::function<void(qs::Screen&)> expected;  // the change the ops make; unused on error
  std::string error;                          // empty: the patch succeeds
};

// Each row patches the same base screen, so rows do not depend on each other. An ASSERT that fails
// returns from this helper and skips the rows after it.
void run_patch_rows(const std::vector<PatchRow>& rows) {
  const qs::Screen base = base_screen();
  for (const PatchRow& r : rows) {
    SCOPED_TRACE(r.ops);
    const json::Array ops = ops_of(r.ops);
    auto patched = patch_screen(base, ops);
    if (!r.error.empty()) {
      // The patched screen is written out only when the assertion fails, which is exactly when
      // there is a value to read.
      ASSERT_FALSE(patched) << qs::write_screen_compact(*patched);
      EXPECT_EQ(patched.error().message(), r.error);
      // Callers answer a patch failure by its kind: every one is a refusal.
      EXPECT_EQ(patched.error().kind(), quarn_core::ErrorKind::invalid_input);
      continue;
    }
    ASSERT_TRUE(patched) << patched.error().message();
    // The expectation starts from a full copy of the base, so a field changed by accident shows up
    // as well as a missing change.
    qs::Screen want = base;
    r.expected(want);
    EXPECT_EQ(qs::write_screen_compact(*patched), qs::write_screen_compact(want));
  }
}

// Fills the slot in rows that expect an error, and in success rows states that the op has no
// effect.
void unchanged(qs::Screen&) {}

// Op names are trimmed but matched with case, and a name that is absent or not a string reads as
// empty. The index in a message counts from 0 over the whole list, so a good first op followed by
// a bad one reports ops[1].
TEST(PatchScreen, OpListAndNames) {
  run_patch_rows({
      {"[]", unchanged, "ops 必须是非空操作列表"},
      {"[42]", unchanged, "ops[0] 必须是对象"},
      {R"([{"op":"set_meta"},"set_meta"])", unchanged, "ops[1] 必须是对象"},
      {R"([{"op":" set_meta ","title":"二号线"}])", [](qs::Screen& s) { s.title = "二号线"; }, ""},
      {R"([{"op":"SET_META"}])", unchanged, "不支持的局部修改操作：'SET_META'"},
      {R"([{"title":"x"}])", unchanged, "不支持的局部修改操作：''"},
      {R"([{"op":7}])", unchanged, "不支持的局部修改操作：''"},
      {R"([{"op":"set_meta"},{"op":"set_zones","zones":1}])", unchanged,
       "ops[1] zones 必须是数组"},
  });
}

// Absent and wrong arguments differ by op. set_zones without zones clears the list but refuses
// null, while set_panels refuses a missing object as well. A title of the wrong type is caught
// later, when the edited screen is read back, so its message names no op index.
TEST(PatchScreen, MetaZonesAndPanels) {
  run_patch_rows({
      {R"([{"op":"set_meta","theme":"light"}])", [](qs::Screen& s) { s.canvas.theme = "light"; },
       ""},
      {R"([{"op":"set_meta","title":5}])", unchanged,
       "局部修改后结构反序列化失败：invalid type: integer `5`, expected a string"},
      // Neither key is an argument of set_meta, nor are the canvas sizes.
      {R"([{"op":"set_meta","id":"other","schema":"x","width":800,"subtitle":"副","scope":"范围",
           "assumptions":["假设"],"questions":[{"q":1}],"archetype":"assembly"}])",
       [](qs::Screen& s) {
         // The id, schema and width in the op are missing from this list because they must leave
         // the screen as it was.
         s.subtitle = "副";
         s.scope = "范围";
         s.assumptions = {"假设"};
         s.questions = {json::Value(json::Object{{"q", 1}})};
         s.archetype = "assembly";
       },
       ""},
      {R"([{"op":"set_zones"}])", [](qs::Screen& s) { s.zones.clear(); }, ""},
      {R"([{"op":"set_zones","zones":[{"id":"z9","name":"九区","x":1}]}])",
       [](qs::Screen& s) {
         // The list is replaced whole, so z1 disappears, and the unknown key x is kept with the
         // new zone.
         s.zones = {{.id = "z9", .name = "九区", .lane = {}, .kept_keys = {}}};
         s.zones[0].kept_keys.insert_or_assign("x", json::Value(1));
       },
       ""},
      {R"([{"op":"set_zones","zones":null}])", unchanged, "ops[0] zones 必须是数组"},
      {R"([{"op":"set_panels"}])", unchanged, "ops[0] panels 必须是对象"},
      {R"([{"op":"set_panels","panels":[]}])", unchanged, "ops[0] panels 必须是对象"},
      // Merged key by key; the KPI list is replaced whole.
      {R"([{"op":"set_panels","panels":{"kpis":[{"label":"能耗"}],"legend":true}}])",
       [](qs::Screen& s) {
         // The trend and the kept key controls are not mentioned in the op and stay. The new KPI
         // does not inherit the reference or the unit of the old one.
         s.panels.kpis = {{.label = "能耗", .ref = {}, .value = {}, .unit = ""}};
         s.panels.kept_keys.insert_or_assign("legend", json::Value(true));
       },
       ""},
  });
}

// An upsert on an existing id merges: only the fields given change, so p1 keeps its points, kind
// and status. Ids are trimmed, and a blank one counts as missing. Removing an unknown unit does
// nothing, while leaving the id out is refused. Validation runs on the edited screen, so a message
// can name a unit that was just added, here units[3].
TEST(PatchScreen, Units) {
  run_patch_rows({
      {R"([{"op":"upsert_unit","unit":{"id":"p1","name":"主泵"}}])",
       [](qs::Screen& s) { s.units[0].name = "主泵"; }, ""},
      {R"([{"op":"upsert_unit","unit":{"id":"p4","name":"新阀","kind":"valve"}}])",
       [](qs::Screen& s) {
         qs::Unit& u = s.units.emplace_back();
         u.id = "p4";
         u.name = "新阀";
         u.kind = "valve";
       },
       ""},
      {R"([{"op":"upsert_unit","unit":5}])", unchanged, "ops[0] upsert_unit 缺少 unit 对象"},
      {R"([{"op":"upsert_unit","unit":{"id":"   ","name":"x"}}])", unchanged,
       "ops[0] upsert_unit 缺少 unit.id"},
      // A case variant is a new unit; the validation refuses it, every message joined.
      {R"([{"op":"upsert_unit","unit":{"id":"P1","name":"","kind":"Pump"}}])", unchanged,
       "局部修改后模型校验失败：units[3].id 无效：'P1'；设备 P1 缺少 name；"
       "设备 P1 的 kind='Pump' 不在支持列表内"},
      {R"([{"op":"upsert_unit","unit":{"id":"p1","points":5}}])", unchanged,
       "局部修改后结构反序列化失败：invalid type: integer `5`, expected a sequence"},
      // The unit, its links and its memberships go; the groups stay.
      {R"([{"op":"remove_unit","id":" p1 "}])",
       [](qs::Screen& s) {
         // p1 is an end of the first link only, so the link from p2 to p3 survives and g1 keeps
         // p2.
         s.units.erase(s.units.begin());
         s.links.erase(s.links.begin());
         s.groups[0].members = {"p2"};
       },
       ""},
      {R"([{"op":"remove_unit","id":"p3"}])", unchanged,
       "局部修改后模型校验失败：组 g2 的 members 必须是非空数组"},
      {R"([{"op":"remove_unit","id":"p9"}])", unchanged, ""},
      {R"([{"op":"remove_unit"}])", unchanged, "ops[0] remove_unit 缺少 id"},
  });
}

// A link is identified by its two ends and its kind together, with a missing kind meaning flow on
// upsert. On removal a missing kind matches each kind between the two ends: the case that adds a
// return link and then removes without kind loses both. remove_link trims the kind it is given,
// whereas upsert stores it as written.
TEST(PatchScreen, Links) {
  run_patch_rows({
      {R"([{"op":"upsert_link","link":5,"from":"p1","to":"p2"}])", unchanged,
       "ops[0] upsert_link 缺少 link 对象"},
      {R"([{"op":"upsert_link","link":{"from":"p1","to":" "}}])", unchanged,
       "ops[0] upsert_link 缺少 from/to"},
      // Without kind the key is the flow link, replaced whole: label and points go.
      {R"([{"op":"upsert_link","link":{"from":"p1","to":"p2","medium":"water"}}])",
       [](qs::Screen& s) {
         // Unlike a unit, a matching link is replaced and not merged, so fields absent from the op
         // are reset.
         s.links[0].medium = "water";
         s.links[0].label.clear();
         s.links[0].points.clear();
       },
       ""},
      {R"([{"op":"upsert_link","link":{"from":"p1","to":"p2","kind":"return"}}])",
       [](qs::Screen& s) {
         qs::Link& l = s.links.emplace_back();
         l.from = "p1";
         l.to = "p2";
         l.kind = "return";
       },
       ""},
      // The key's kind is taken as written: " flow" is another link.
      {R"([{"op":"upsert_link","link":{"from":"p1","to":"p2","kind":" flow"}}])",
       [](qs::Screen& s) {
         // The leading space makes a different key, so the flow link stays and a second link is
         // appended.
         qs::Link& l = s.links.emplace_back();
         l.from = "p1";
         l.to = "p2";
         l.kind = " flow";
       },
       ""},
      {R"([{"op":"upsert_link","link":{"from":"p1","to":"p2","kind":"return"}},
          {"op":"remove_link","from":"p1","to":"p2"}])",
       [](qs::Screen& s) { s.links.erase(s.links.begin()); }, ""},
      {R"([{"op":"upsert_link","link":{"from":"p1","to":"p2","kind":"return"}},
          {"op":"remove_link","from":"p1","to":"p2","kind":" return "}])",
       unchanged, ""},
      // A link added without kind is a flow link to remove_link.
      {R"([{"op":"upsert_link","link":{"from":"p1","to":"p3"}},
          {"op":"remove_link","from":"p1","to":"p3","kind":"flow"}])",
       unchanged, ""},
      {R"([{"op":"remove_link","from":"p1","to":"p2","kind":"return"}])", unchanged, ""},
      {R"([{"op":"remove_link","from":"p1"}])", unchanged, ""},
  });
}

// Groups are replaced whole like links. An upsert of g1 without members is therefore refused even
// though the old g1 had some. A remove_group without an id is accepted and does nothing, in
// contrast to remove_unit.
TEST(PatchScreen, Groups) {
  run_patch_rows({
      {R"([{"op":"upsert_group","group":{"id":"g1","kind":"train","members":["p2"]}}])",
       [](qs::Screen& s) {
         s.groups[0].kind = "train";
         s.groups[0].members = {"p2"};
         s.groups[0].note.reset();
       },
       ""},
      {R"([{"op":"upsert_group","group":{"id":"g1","kind":"train"}}])", unchanged,
       "局部修改后模型校验失败：组 g1 的 members 必须是非空数组"},
      {R"([{"op":"upsert_group","group":{"id":"g3","kind":"cell","members":["p1"]}}])",
       [](qs::Screen& s) {
         // p1 is already in g1; membership in a second group is accepted.
         qs::Group& g = s.groups.emplace_back();
         g.id = "g3";
         g.kind = "cell";
         g.members = {"p1"};
       },
       ""},
      {R"([{"op":"upsert_group","group":[]}])", unchanged, "ops[0] upsert_group 缺少 group 对象"},
      {R"([{"op":"upsert_group","group":{"kind":"cell"}}])", unchanged,
       "ops[0] upsert_group 缺少 group.id"},
      {R"([{"op":"remove_group","id":"g2"}])", [](qs::Screen& s) { s.groups.pop_back(); }, ""},
      {R"([{"op":"remove_group"}])", unchanged, ""},
  });
}

// Point tags are trimmed, including the ideographic space U+3000, and reach points on links as
// well as on units. Unknown ids and values of the wrong type are skipped without an error. Only
// tags itself must be an object; unit_status_tags of another type is ignored.
TEST(PatchScreen, BindTags) {
  run_patch_rows({
      {R"([{"op":"bind_tags","tags":{"p1-FT1":" FT-1 ","l-PT1":"\u3000PT-9","p2-LT1":5}}])",
       [](qs::Screen& s) {
         s.units[0].points[0].tag = "FT-1";
         s.links[0].points[0].tag = "PT-9";
       },
       ""},
      {R"([{"op":"bind_tags","tags":["p1-FT1","FT-1"]}])", unchanged,
       "ops[0] tags 必须是 {point_id: tag} 映射"},
      {R"([{"op":"bind_tags","unit_status_tags":{"p1":{"status_map":{"0":"stop"}},"p2":" P2_RUN ",
           "p3":{"tag":"P3_RUN","status_map":{}},"p9":"X"}}])",
       [](qs::Screen& s) {
         // The new map replaces the old one, so the entry for "1" is gone, while p1 keeps its
         // status tag because the op gives none.
         s.units[0].status_map = {{"0", "stop"}};
         s.units[1].status_tag = "P2_RUN";
         s.units[2].status_tag = "P3_RUN";
       },
       ""},
      {R"([{"op":"bind_tags","unit_status_tags":"p1"},{"op":"bind_tags"}])", unchanged, ""},
      {R"([{"op":"bind_tags","unit_status_tags":{"p1":5}}])", unchanged, ""},
  });
}

// A failing op leaves the given screen as it was.
TEST(PatchScreen, AFailureKeepsNothing) {
  const qs::Screen base = base_screen();
  qs::Screen screen = base;
  // The first op is valid and comes before the failing one, so editing the given screen in place
  // would leave the new title behind.
  const json::Array ops = ops_of(
      R"([{"op":"set_meta","title":"改"},{"op":"rename"},{"op":"remove_unit","id":"p1"}])");
  auto patched = patch_screen(screen, ops);
  ASSERT_FALSE(patched);
  EXPECT_EQ(patched.error().message(), "不支持的局部修改操作：'rename'");
  EXPECT_EQ(screen, base);
}

// No time limit is asserted; an op that copied or searched too much would show as a slow run.
TEST(PatchScreen, LargeOpListsAndMaps) {
  const qs::Screen base = base_screen();
  {
    json::Array ops;
    for (int i = 0; i < 10'000; ++i) {
      ops.emplace_back(json::Object{{"op", "set_meta"}, {"title", "标题 " + std::to_string(i)}});
    }
    auto patched = patch_screen(base, ops);
    ASSERT_TRUE(patched) << patched.error().message();
    // Ops apply in sequence, so the last of the 10,000 titles stands.
    EXPECT_EQ(patched->title, "标题 9999");
  }
  {
    std::vector<json::Object::Member> tags;
    // None of these ids exists on the screen, so each entry is looked up and skipped, and the
    // result must equal the base.
    for (int i = 0; i < 100'000; ++i) tags.emplace_back("absent-" + std::to_string(i), "T");
    const json::Array ops{json::Object{{"op", "bind_tags"},
                                       {"tags", json::Object::from_members(std::move(tags))}}};
    auto patched = patch_screen(base, ops);
    ASSERT_TRUE(patched) << patched.error().message();
    EXPECT_EQ(*patched, base);
  }
}

}  // namespace
