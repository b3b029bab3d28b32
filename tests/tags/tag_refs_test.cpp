// The reference index, the delete and rename impacts, the rewrites of a
// rename and the extraction of the tags the screens lack.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/alarm/rule.hpp"
#include "core/history/group.hpp"
#include "core/oee/equipment.hpp"
#include "core/record/record.hpp"
#include "core/screen/screen.hpp"
#include "core/tag_table/tag_def.hpp"
#include "support/project_dir.hpp"
#include "tags/expr/idents.hpp"
#include "tags/refs/missing_tags.hpp"
#include "tags/refs/references.hpp"
#include "tags/refs/rename.hpp"

namespace {

namespace record = quarn_core::record;
namespace qs = quarn_core::screen;
using halvane_test::equipment_of;
using halvane_test::group_named;
using halvane_test::rule_on;
using halvane_test::ScreenBuilder;
using halvane_test::tag_named;
using quarn_core::alarm::AlarmCondition;
using quarn_core::alarm::AlarmRule;
using quarn_core::history::HistoryGroup;
using quarn_core::history::HistoryMode;
using quarn_core::oee::EquipmentOeeConfig;
using quarn_core::tag_table::DataType;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;
using quarn_tags::refs::ImportRowAction;

// Makes a point whose id equals its label. A tag of nullopt is an unbound point, which differs
// from a bound but blank one such as " "; the tests use both.
qs::PointDef point(std::string label, std::optional<std::string> tag, std::string kind = "analog") {
  qs::PointDef p;
  // Copies the label before the next line moves it away; in the other order the id would be read
  // from a moved-from string.
  p.id = label;
  p.label = std::move(label);
  p.tag = std::move(tag);
  p.kind = std::move(kind);
  return p;
}

// The link's own id is left as constructed, so the expected texts identify a link by its number,
// its ends or its label.
qs::Link link(std::string from, std::string to, std::string label,
              std::vector<qs::PointDef> points = {}) {
  qs::Link l;
  l.from = std::move(from);
  l.to = std::move(to);
  l.label = std::move(label);
  l.points = std::move(points);
  return l;
}

// Starts from tag_named and stores the formula exactly as given, so callers can pass blank, padded
// or unparsable text.
TagDef calc(std::string name, std::string desc, std::string expression) {
  TagDef t = tag_named(std::move(name));
  t.kind = TagKind::calc;
  t.desc = std::move(desc);
  t.expression = std::move(expression);
  return t;
}

// Owns the lists of a small project. Each helper builds a new view from them, so a test may change
// the lists between two calls and the next call sees the change.
struct Project {
  std::vector<TagDef> tags;
  std::vector<qs::Screen> screens;
  std::vector<AlarmRule> rules;
  std::vector<HistoryGroup> groups;
  std::vector<EquipmentOeeConfig> equipments;

  [[nodiscard]] quarn_core::project::ProjectView view() const {
    quarn_core::project::ProjectView v{.tags = tags, .screens = screens, .rules = rules,
                                       .groups = groups};
    // The equipments sit one level down, inside the view's oee member, so they are assigned after
    // the designated initializer.
    v.oee.equipments = equipments;
    return v;
  }
  [[nodiscard]] quarn_tags::refs::ReferenceIndex index() const {
    return quarn_tags::refs::collect_all_references(view());
  }
  // The name goes through untouched, which lets a test pass " T1" and see how blanks in a caller's
  // name are treated.
  [[nodiscard]] ImportRowAction delete_impact(std::string_view name) const {
    return quarn_tags::refs::inspect_delete_all(name, view());
  }
  [[nodiscard]] ImportRowAction rename_impact(std::string_view from, std::string_view to) const {
    return quarn_tags::refs::inspect_rename_all(from, to, view());
  }
};

// Every kind of place once, with the edge cases of each.
Project golden_project() {
  Project p;
  // C1 names A twice inside padded text, yet the index must hold one entry for it, showing the
  // formula trimmed. C2 does not parse and so adds no reference to A.
  p.tags = {tag_named("A"), tag_named("B"), calc("C1", "合计", "  A + A * 2 "),
            calc("C2", "", "A +")};

  qs::Screen s1 = ScreenBuilder("s1", "一号车间").build();
  qs::Unit& pump = s1.units.emplace_back();
  pump.id = "u1";
  pump.name = "1号泵";
  // Two points on the same tag count as two places, and with the status tag below T1 reaches three
  // entries, all on screen s1. The blank binding adds none.
  pump.points = {point("出口压力", "T1"), point("进口压力", "T1"), point("备用", " ")};
  pump.status_tag = "T1";
  qs::Unit& spare = s1.units.emplace_back();
  spare.id = "u2";
  spare.name = "2号泵";
  // An empty status tag is no reference: the index has no entry under an empty name.
  spare.status_tag = "";
  // Links are numbered whether or not they have points.
  s1.links = {link("u1", "u2", "主管"), link("u2", "u1", "回流", {point("无绑定", std::nullopt)}),
              link("P1", "T2", "", {point("流量", "T2")})};
  // The unit id u1 is used again on s2, so B's entry has to be told apart by its screen's id. The
  // link above is the third in its list, hence "#3" in its location, although the first link has
  // no points.
  p.screens = {s1, ScreenBuilder("s2", "二号车间").unit("u1", "3号泵", {"B"}).build()};

  AlarmRule high = rule_on("r1", "A");
  high.name = "温度高";
  high.threshold = 80;
  // A is both the monitored tag and a snapshot tag of this rule, but the index lists it once, as
  // the monitored one. B gets a snapshot entry and the blank gets none.
  high.snapshot_tags = {"A", "B", " "};
  AlarmRule other = rule_on("r2", "B");
  other.name = "状态变";
  other.condition = AlarmCondition::not_equal;
  // With the threshold of 80 above, this shows both number forms in the location text: "80"
  // without decimals and "80.5".
  other.threshold = 80.5;
  p.rules = {high, other};

  // Keeps the mode and retention that group_named sets, which the index reports as change
  // recording kept for 90 days; the second group overrides both.
  HistoryGroup changes = group_named("g1", {"A"});
  HistoryGroup periodic = group_named("g2", {"B"});
  periodic.mode = HistoryMode::periodic;
  periodic.retention_days = 30;
  p.groups = {changes, periodic};

  EquipmentOeeConfig line = equipment_of("s1", "u1");
  // A disabled equipment still counts as a user of its tags: T2 must list it, with "s1/u1" built
  // from the screen id and the unit id.
  line.enabled = false;
  line.output_tag = "T2";
  p.equipments = {line};
  return p;
}

// Comparing the whole compact text fixes the order of tags, of places within a tag and of fields,
// along with the wording. Tags come by name. Under B the screen point precedes the alarm rules and
// those precede the history group; under A the formula precedes the alarm rule; under T1 a unit's
// points precede its status tag.
TEST(TagReferences, GoldenIndexShowsEveryPlaceInOrder) {
  const std::string expected =
      R"({"A":[)"
      R"({"kind":"calc_tag","target_id":"C1","target_name":"C1（合计）","location":"计算公式：A + A * 2"},)"
      R"({"kind":"alarm_rule","target_id":"r1","target_name":"温度高","location":"报警监控点（高于上限 (>) 80）"},)"
      R"({"kind":"history_group","target_id":"g1","target_name":"分组 g1","location":"历史归档组（变化记录 · 保留 90 天）"}],)"
      R"("B":[)"
      R"({"kind":"screen_unit_point","target_id":"s2","target_name":"二号车间","location":"设备「3号泵」· 测点「B」"},)"
      R"({"kind":"alarm_rule","target_id":"r1","target_name":"温度高","location":"报警触发快照关联点"},)"
      R"({"kind":"alarm_rule","target_id":"r2","target_name":"状态变","location":"报警监控点（不等于 (!=) 80.5）"},)"
      R"({"kind":"history_group","target_id":"g2","target_name":"分组 g2","location":"历史归档组（定时记录 · 保留 30 天）"}],)"
      R"("T1":[)"
      R"({"kind":"screen_unit_point","target_id":"s1","target_name":"一号车间","location":"设备「1号泵」· 测点「出口压力」"},)"
      R"({"kind":"screen_unit_point","target_id":"s1","target_name":"一号车间","location":"设备「1号泵」· 测点「进口压力」"},)"
      R"({"kind":"screen_unit_point","target_id":"s1","target_name":"一号车间","location":"设备「1号泵」· 运行状态点"}],)"
      R"("T2":[)"
      R"({"kind":"screen_link_point","target_id":"s1","target_name":"一号车间","location":"管线 #3「P1→T2」· 测点「流量」"},)"
      R"({"kind":"oee_config","target_id":"s1/u1","target_name":"设备 u1","location":"设备统计 · 产量计数器点"}]})";
  EXPECT_EQ(record::to_compact(golden_project().index()), expected);
}

// Stored names count trimmed; a caller's name is looked up as given.
TEST(TagReferences, StoredNamesAreTrimmedCallerNamesAreNot) {
  Project p;
  // Blanks on both sides here, the same in the snapshot list and a trailing tab in the group must
  // all end up under the one key "T1".
  p.screens = {ScreenBuilder("s1").unit("u1", "泵", {" T1 "}).build()};
  AlarmRule r = rule_on("r1", "X");
  r.snapshot_tags = {" T1 "};
  p.rules = {r};
  p.groups = {group_named("g1", {"T1\t"})};

  const auto index = p.index();
  ASSERT_TRUE(index.contains("T1"));
  // One screen point, one snapshot entry and one group make three; the rule's monitored tag X is
  // filed under its own name.
  EXPECT_EQ(index.at("T1").size(), 3u);
  EXPECT_FALSE(index.contains(" T1 "));

  // The leading blank makes the lookup miss, so the deletion is not blocked, and the answer
  // repeats the name with its blank.
  const ImportRowAction blank = p.delete_impact(" T1");
  EXPECT_FALSE(blank.blocked);
  EXPECT_TRUE(blank.references.empty());
  EXPECT_EQ(blank.tag, " T1");
  // Asked with the exact name, the impact carries the same entries in the same order as the index.
  EXPECT_EQ(p.delete_impact("T1").references, index.at("T1"));
}

TEST(TagReferences, ImpactRecords) {
  const Project p = golden_project();
  // Three entries: formula C1, rule r1 and group g1. This is the 3 that the messages below count.
  const auto refs_of_a = p.index().at("A");
  // The impacts are computed while the table is built; the label in what is the one thing that
  // tells a failing row from the others.
  struct Row {
    const char* what;
    ImportRowAction got;
    std::string tag, action;
    bool blocked;
    std::string reason;
    std::vector<quarn_tags::refs::TagReference> references;
  };
  // A blocked deletion lists the references that block it, while a blocked rename comes back with
  // none. The new name is trimmed before it is checked and shown: " N " is reported as N, and " B"
  // collides with B. A tag's own name is not a collision, so A to A passes with its three
  // references.
  const Row rows[] = {
      {"delete of a used tag", p.delete_impact("A"), "A", "delete", true,
       "变量「A」正在被 3 处引用，禁止直接删除，请先解除引用", refs_of_a},
      {"delete of an unused tag", p.delete_impact("C2"), "C2", "delete", false,
       "变量「C2」未被任何画面、计算点、报警规则、历史归档或设备统计引用，可安全删除", {}},
      {"rename, new name trimmed", p.rename_impact("A", " N "), "A", "rename", false,
       "变量「A」改名为「N」后，将自动联动更新以下 3 处引用", refs_of_a},
      {"rename of an unused tag", p.rename_impact("C2", "C3"), "C2", "rename", false,
       "变量「C2」将改名为「C3」，无外部引用需要联动更新", {}},
      {"rename to a leading digit", p.rename_impact("A", "1abc"), "A", "rename", true,
       "新变量名「1abc」格式无效", {}},
      {"rename to a reserved word", p.rename_impact("A", "max"), "A", "rename", true,
       "新变量名「max」格式无效", {}},
      {"rename to an existing tag", p.rename_impact("A", " B"), "A", "rename", true,
       "目标变量名「B」已存在", {}},
      {"rename to its own name", p.rename_impact("A", "A"), "A", "rename", false,
       "变量「A」改名为「A」后，将自动联动更新以下 3 处引用", refs_of_a},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.got.tag, row.tag) << row.what;
    EXPECT_EQ(row.got.action, row.action) << row.what;
    EXPECT_EQ(row.got.blocked, row.blocked) << row.what;
    EXPECT_EQ(row.got.reason, row.reason) << row.what;
    EXPECT_EQ(row.got.references, row.references) << row.what;
  }
}

TEST(TagReferences, AFormulaThatDoesNotParseAddsNothingAndNeverFails) {
  Project p;
  // An open parenthesis, an empty formula and a character the grammar refuses. Even the A that
  // stands plainly in C1 and C3 is not indexed, so deleting A is not blocked.
  p.tags = {calc("C1", "", "A + (B"), calc("C2", "", ""), calc("C3", "", "A # B")};
  EXPECT_TRUE(p.index().empty());
  EXPECT_FALSE(p.delete_impact("A").blocked);
}

// --- rewrites ---------------------------------------------------------------

struct RenameFixture {
  std::vector<TagDef> tags;
  std::vector<qs::Screen> screens;

  // Builds the same data on each construction, so a second fixture can serve as the unchanged copy
  // to compare with.
  RenameFixture() {
    // The padded " T1 " must match T1 after trimming, while T10 merely begins with it and must
    // stay.
    qs::Screen s1 = ScreenBuilder("s1").unit("u1", "泵", {" T1 ", "T10"}).build();
    s1.units[0].status_tag = "T1";
    s1.links = {link("u1", "u2", "", {point("流量", "T1")})};
    qs::Screen s2 = ScreenBuilder("s2").unit("u1", "阀", {"X"}).build();
    qs::Screen s3 = ScreenBuilder("s3").build();
    // A unit with nothing but a status tag: this alone has to be enough to report s3 as touched.
    s3.units.emplace_back().status_tag = "T1";
    screens = {s1, s2, s3};
    TagDef io = tag_named("IO");
    // Contains both T1 and text that would not parse. Since the tag's kind is not calc, the rename
    // must neither rewrite it nor fail on it.
    io.expression = "T1 # broken, but not a formula";
    // T10 and T1.x are identifiers of their own, so just the first term of C1 may change. The
    // blank formula of C2 must not make the rename fail.
    tags = {tag_named("T1"), io, calc("C1", "", "T1 + T10 + T1.x"), calc("C2", "", "  ")};
  }
};

TEST(TagRename, ScreensAndFormulas) {
  RenameFixture f;
  // The trailing blank in the new name is deliberate input: matching trims the stored names, but
  // the replacement is written without trimming.
  auto touched = quarn_tags::refs::apply_rename_references("T1", "N1 ", f.tags, f.screens);
  ASSERT_TRUE(touched) << touched.error().joined();
  // s1 matches in a point, a status tag and a link point yet is listed once; s2 does not use T1
  // and is left out. The ids follow the order of the screens.
  EXPECT_EQ(*touched, (std::vector<std::string>{"s1", "s3"}));

  const qs::Screen& s1 = f.screens[0];
  EXPECT_EQ(s1.units[0].points[0].tag, "N1 ");  // stored as given
  EXPECT_EQ(s1.units[0].points[1].tag, "T10");
  EXPECT_EQ(s1.units[0].status_tag, "N1 ");
  EXPECT_EQ(s1.links[0].points[0].tag, "N1 ");
  EXPECT_EQ(f.screens[2].units[0].status_tag, "N1 ");
  // The fixture's lists are rebuilt here to prove that a screen without the tag keeps every field.
  EXPECT_EQ(f.screens[1], RenameFixture().screens[1]);

  EXPECT_EQ(f.tags[0].name, "T1");  // the tag itself is the caller's
  EXPECT_EQ(f.tags[1].expression, "T1 # broken, but not a formula");
  // Two blanks follow N1: one belongs to the new name, the other was already in the formula.
  EXPECT_EQ(f.tags[2].expression, "N1  + T10 + T1.x");
}

TEST(TagRename, FormulaKeepsItsLayoutAndTheFirstFailureIsReturned) {
  std::vector<qs::Screen> none;
  // The spacing differs between the two formulas, and ab and a.b both contain the old name without
  // being it.
  std::vector<TagDef> tags = {calc("C1", "", "a + ab + a.b"), calc("C2", "", " a+a ")};
  ASSERT_TRUE(quarn_tags::refs::apply_rename_references("a", "z", tags, none));
  EXPECT_EQ(tags[0].expression, "z + ab + a.b");
  EXPECT_EQ(tags[1].expression, " z+z ");

  const std::string bad = "b # 2";
  // Takes the error straight from the expression rewriter, to compare with what the call over all
  // tags returns. The text does not contain z, so a formula is refused for not parsing even when
  // there is nothing to rename.
  const auto own = quarn_tags::expr::rename_ident_in_expr(bad, "z", "y");
  ASSERT_FALSE(own);
  // By now C1 and C2 use z and still parse, which leaves C3 as the one source of the failure.
  tags.push_back(calc("C3", "", bad));
  const auto failed = quarn_tags::refs::apply_rename_references("z", "y", tags, none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), own.error().message());
  EXPECT_EQ(failed.error().kind(), quarn_core::ErrorKind::invalid_input);
}

TEST(TagRename, EqualNamesChangeNothing) {
  RenameFixture f;
  const RenameFixture before;
  std::vector<AlarmRule> rules = {rule_on("r1", "T1")};
  std::vector<HistoryGroup> groups = {group_named("g1", {"T1"})};
  std::vector<EquipmentOeeConfig> eqs = {equipment_of("s1", "u1")};
  eqs[0].run_tag = "T1";
  // Shared by the three calls below, so one check at the end shows that none of them reported a
  // position.
  std::vector<std::size_t> at;

  // Equal names succeed with an empty list, although T1 is used on two screens and in a formula:
  // being listed means having been changed, not merely using the tag.
  auto touched = quarn_tags::refs::apply_rename_references("T1", "T1", f.tags, f.screens);
  ASSERT_TRUE(touched);
  EXPECT_TRUE(touched->empty());
  EXPECT_EQ(f.screens, before.screens);
  EXPECT_EQ(f.tags, before.tags);
  EXPECT_EQ(quarn_tags::refs::apply_rename_alarm_rules("T1", "T1", rules, &at), 0u);
  EXPECT_EQ(quarn_tags::refs::apply_rename_history_groups("T1", "T1", groups, &at), 0u);
  EXPECT_EQ(quarn_tags::refs::apply_rename_oee_configs("T1", "T1", eqs, &at), 0u);
  EXPECT_TRUE(at.empty());
}

TEST(TagRename, RecordsCountOnceAndReportTheirPositions) {
  // The monitored tag and two snapshot entries all match, in three different spacings, but the
  // rule may count only once.
  AlarmRule both = rule_on("r1", " T1");
  both.snapshot_tags = {"X", "T1 ", "T1"};
  // Matches through its snapshot list alone; the monitored tag X must stay.
  AlarmRule snap = rule_on("r3", "X");
  snap.snapshot_tags = {"T1"};
  std::vector<AlarmRule> rules = {both, rule_on("r2", "X"), snap};
  std::vector<std::size_t> rule_at;
  // r1 and r3 change, so the count is 2 and the positions are 0 and 2, the indexes in the given
  // list with the unmatched r2 skipped.
  EXPECT_EQ(quarn_tags::refs::apply_rename_alarm_rules("T1", "N", rules, &rule_at), 2u);
  EXPECT_EQ(rule_at, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(rules[0].tag, "N");
  // Entries are replaced in place: two spellings of T1 become two N entries, neither merged nor
  // reordered.
  EXPECT_EQ(rules[0].snapshot_tags, (std::vector<std::string>{"X", "N", "N"}));
  EXPECT_EQ(rules[2].snapshot_tags, (std::vector<std::string>{"N"}));

  std::vector<HistoryGroup> groups = {group_named("g1", {"X"}), group_named("g2", {"T1", " T1"})};
  std::vector<std::size_t> group_at;
  EXPECT_EQ(quarn_tags::refs::apply_rename_history_groups("T1", "N", groups, &group_at), 1u);
  EXPECT_EQ(group_at, (std::vector<std::size_t>{1}));
  EXPECT_EQ(groups[1].tags, (std::vector<std::string>{"N", "N"}));

  EquipmentOeeConfig two = equipment_of("s1", "u1");
  // Two fields of one equipment match, and the count below is still 1 because it counts records,
  // not fields.
  two.run_tag = "T1";
  two.reject_tag = " T1 ";
  two.stop_tag = "";
  std::vector<EquipmentOeeConfig> eqs = {two};
  // Without a position list only the count comes back.
  EXPECT_EQ(quarn_tags::refs::apply_rename_oee_configs("T1", "N", eqs), 1u);
  EXPECT_EQ(eqs[0].run_tag, "N");
  EXPECT_EQ(eqs[0].reject_tag, "N");
  // An empty tag and an unset one are different states, and the rename must keep each as it was.
  EXPECT_EQ(eqs[0].stop_tag, "");
  EXPECT_EQ(eqs[0].alarm_tag, std::nullopt);
}

// --- missing-tag extraction -------------------------------------------------

TEST(MissingTags, DataTypeFollowsThePointKind) {
  // Takes the point by value and returns the changed copy, so it can wrap a call to point inside
  // the list.
  auto with_value = [](qs::PointDef p, qs::PointValue v) {
    p.value = std::move(v);
    return p;
  };
  qs::Screen s = ScreenBuilder("s1", "一号车间").build();
  qs::Unit& u = s.units.emplace_back();
  u.id = "u1";
  u.name = "泵";
  // A bool or digital point gives bool and a count gives int. The kind is compared with case, so
  // "Bool" falls to float like analog. Text and state follow the value: 3.5 or 1.0 gives float,
  // while a string, or a state without a value, gives string.
  u.points = {point("b", "K_bool", "bool"),
              point("d", "K_digital", "digital"),
              point("c", "K_count", "count"),
              point("B", "K_Bool", "Bool"),
              point("a", "K_analog", "analog"),
              with_value(point("tn", "K_text_num", "text"), 3.5),
              with_value(point("tt", "K_text_text", "text"), "开"),
              point("sn", "K_state_none", "state"),
              with_value(point("sn", "K_state_num", "state"), 1.0)};
  const std::vector<std::pair<std::string, DataType>> expected = {
      {"K_bool", DataType::bool_},        {"K_digital", DataType::bool_},
      {"K_count", DataType::int_},        {"K_Bool", DataType::float_},
      {"K_analog", DataType::float_},     {"K_text_num", DataType::float_},
      {"K_text_text", DataType::string},  {"K_state_none", DataType::string},
      {"K_state_num", DataType::float_},
  };
  // One screen and no existing tags, so all nine bound names are missing and come back in the
  // order of the points.
  const auto tags = quarn_tags::refs::extract_missing_tags_from_screens({&s, 1}, {});
  // Must stop the test on a mismatch, since the loop indexes expected by the position in tags.
  ASSERT_EQ(tags.size(), expected.size());
  for (std::size_t i = 0; i < tags.size(); ++i) {
    EXPECT_EQ(tags[i].name, expected[i].first);
    EXPECT_EQ(tags[i].data_type, expected[i].second) << expected[i].first;
  }
}

TEST(MissingTags, FieldsOrderAndSkips) {
  qs::Screen s1 = ScreenBuilder("s1", "一号车间").build();
  qs::Unit& u = s1.units.emplace_back();
  u.id = "u1";
  u.name = "1号泵";
  u.status_tag = "RUN";  // not extracted
  qs::PointDef pressure = point("出口压力", " P1 ");
  pressure.unit = "MPa";
  pressure.lo = 0;
  pressure.hi = 1.6;
  pressure.sp = 0.8;
  pressure.value = 0.5;
  pressure.access = qs::PointAccess::read_write;
  // The last four points are each skipped for a different reason: the tag exists already, its name
  // is invalid, the binding is blank, or there is no binding.
  u.points = {pressure, point("已有", "KNOWN"), point("坏名", "1bad"), point("空", "  "),
              point("无", std::nullopt)};
  s1.links = {link("P1", "T2", "", {point("流量", "F1")})};
  // P1 appears again on a later screen. The first use decides the fields, so the result keeps the
  // device of s1 and this use adds no second tag.
  qs::Screen s2 = ScreenBuilder("s2", "二号车间").unit("u9", "别处", {"P1", "Q1"}).build();

  const std::vector<qs::Screen> screens = {s1, s2};
  const std::vector<TagDef> existing = {tag_named("KNOWN")};
  const auto tags = quarn_tags::refs::extract_missing_tags_from_screens(screens, existing);

  // The description joins unit name and point label, the group is the unit name, the device is the
  // screen's name and the point's value becomes the initial value. Fields not set here must match
  // the defaults of TagDef.
  TagDef p1;
  p1.name = "P1";
  p1.desc = "1号泵 · 出口压力";
  p1.group = "1号泵";
  p1.access = qs::PointAccess::read_write;
  p1.unit = "MPa";
  p1.lo = 0;
  p1.hi = 1.6;
  p1.sp = 0.8;
  // The point above sets no decimals; the 2 comes from the extraction or the tag's default.
  p1.decimals = 2;
  p1.device = "一号车间";
  p1.initial_value = 0.5;
  // P1, F1 and Q1: the units of a screen come before its links, and the first screen before the
  // second.
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(record::to_compact(tags[0]), record::to_compact(p1));
  EXPECT_EQ(tags[0], p1);
  EXPECT_EQ(tags[1].name, "F1");
  // The link has no label, so its two ends joined by an arrow take the place of the unit name.
  EXPECT_EQ(tags[1].desc, "P1→T2 · 流量");
  EXPECT_EQ(tags[1].group, "P1→T2");
  // A point without a value leaves the initial value unset rather than zero.
  EXPECT_EQ(tags[1].initial_value, std::nullopt);
  EXPECT_EQ(tags[2].name, "Q1");
  EXPECT_EQ(tags[2].device, "二号车间");
}

}  // namespace
