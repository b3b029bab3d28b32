// The rule endpoints over the real router and the real alarm engine: the
// normalisation and device checks, ids generated and refused, the order of
// the checks, the saved file, deletion with its shelf, seeding, the
// framework's refusals of bodies that do not read, and the same rule saved
// through a confirmed plan.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/support/alarms_api_fixture.hpp"
#include "core/alarm/rule.hpp"
#include "core/json/reader.hpp"
#include "core/record/read.hpp"
#include "server/changes/alarm_rule_changes.hpp"
#include "server/plans/apply_plan.hpp"
#include "server/plans/plan_store.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "support/app/make_app_state.hpp"
#include "support/run_awaitable.hpp"
#include "support/text_cases.hpp"

namespace {

using halvane::changes::check_rule_device;
using halvane::changes::normalize_alarm_rule;
using halvane_test::AlarmsApi;
using halvane_test::rule_on;
using halvane_test::ScreenBuilder;
using quarn_core::alarm::AlarmRule;
using quarn_core::screen::Screen;

// The extra text is placed just before the closing brace, so it must start with its own comma, as
// in ,"device_screen_id":"s1". Neither argument is escaped.
std::string rule_json(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":"温度高","tag":"T","threshold":5)" + extra + "}";
}

using halvane_test::repeat;

TEST(AlarmRuleNormalize, TrimsCutsAndSortsTheFields) {
  AlarmRule rule = rule_on(" r1 ", " T ");
  // Trimming must come before cutting. The name is an ideographic space and 250 characters; cut
  // first, it would end with 199 characters instead of 200. The limit counts characters, since
  // this one takes three bytes in UTF-8.
  rule.name = "\u3000" + repeat("高", 250);
  // A no-break space counts as blank too, so nothing is left of the group and the default group
  // takes its place.
  rule.group = " \u00a0 ";
  rule.message = " 超限 ";
  // One character over the limit, to catch a cut that is off by one.
  rule.device_name = repeat("泵", 201);
  // A blank optional id becomes no value at all, so later checks need not tell an empty id from a
  // missing one.
  rule.device_unit_id = "  ";
  rule.device_screen_id = " s1 ";
  // Statuses are trimmed, put in lower case, stripped of blanks, sorted and made unique: the first
  // two entries become one stop, and FAULT sorts before it.
  rule.suppress_statuses = {" Stop", "stop", "", "FAULT"};
  // Tag names get the same trimming, sorting and merging but keep their case, as the upper-case
  // results show.
  rule.snapshot_tags = {" B", "A", "B ", " "};
  normalize_alarm_rule(rule);
  EXPECT_EQ(rule.id, "r1");
  EXPECT_EQ(rule.name, repeat("高", 200));
  EXPECT_EQ(rule.tag, "T");
  EXPECT_EQ(rule.group, "工艺越限");
  EXPECT_EQ(rule.message, "超限");
  EXPECT_EQ(rule.device_name, repeat("泵", 200));
  EXPECT_EQ(rule.device_unit_id, std::nullopt);
  EXPECT_EQ(rule.device_screen_id, "s1");
  EXPECT_EQ(rule.suppress_statuses, (std::vector<std::string>{"fault", "stop"}));
  EXPECT_EQ(rule.snapshot_tags, (std::vector<std::string>{"A", "B"}));

  AlarmRule blank = rule_on("r2", repeat("t", 300));
  blank.name = "  ";
  // A group that has text is cut like the name; the default replaces only a blank one.
  blank.group = repeat("组", 201);
  normalize_alarm_rule(blank);
  EXPECT_EQ(blank.name, "") << "left to the checks";
  EXPECT_EQ(blank.tag, repeat("t", 300)) << "the tag is never cut";
  EXPECT_EQ(blank.group, repeat("组", 200));
}

TEST(AlarmRuleDevice, TiesTheRuleToOneUnitOrRefusesIt) {
  // The unit dup stands on both screens under different names and tags, so its id alone doesn't
  // say which device is meant, while u1 and u2 occur once each.
  const std::vector<Screen> screens = {
      ScreenBuilder("s1").unit("u1", "泵一", {"T"}).unit("dup", "甲", {"T"}),
      ScreenBuilder("s2").unit("u2", "泵二", {"U"}).unit("dup", "乙", {"U"})};
  const std::string refused_u2 = "关联设备「u2」不存在，或在多张画面里重名认不准，请重新选择设备";
  // The check changes the rule in place as well as returning a refusal, so a row holds the
  // expected refusal, where no value means accepted, and the screen and name the rule must have
  // afterwards.
  struct Row {
    const char* what;
    std::optional<std::string> screen;
    std::optional<std::string> unit;
    std::string name;
    std::vector<Screen> screens;
    std::optional<std::string> refused;
    std::optional<std::string> screen_after;
    std::string name_after;
  };
  // A given screen is binding: u2 exists, but not on s1, so that row is refused and not moved to
  // s2. Only a missing screen is looked up, and then the unit must be found beyond doubt. A
  // refused rule keeps the fields it came with.
  const std::vector<Row> rows = {
      {"no unit drops the screen", "s1", std::nullopt, "", screens, std::nullopt, std::nullopt, ""},
      {"right screen, blank name", "s1", "u1", "", screens, std::nullopt, "s1", "泵一"},
      {"right screen keeps its name", "s1", "u1", "一号泵", screens, std::nullopt, "s1", "一号泵"},
      {"unit on another screen", "s1", "u2", "", screens, refused_u2, "s1", ""},
      {"missing screen resolved", std::nullopt, "u2", "", screens, std::nullopt, "s2", "泵二"},
      {"ambiguous unit without the tag", std::nullopt, "dup", "", screens,
       "关联设备「dup」不存在，或在多张画面里重名认不准，请重新选择设备", std::nullopt, ""},
      {"no screens at all",
       "s1",
       "u1",
       "",
       {},
       "关联设备「u1」不存在，或在多张画面里重名认不准，请重新选择设备",
       "s1",
       ""},
  };
  for (const Row& row : rows) {
    // No unit here carries the tag X, so the tag can't decide between the two dup units, and u2 is
    // resolved by its id alone.
    AlarmRule rule = rule_on("r1", "X");
    // All three fields are set in every row, so a value from rule_on can't influence the outcome.
    rule.device_screen_id = row.screen;
    rule.device_unit_id = row.unit;
    rule.device_name = row.name;
    EXPECT_EQ(check_rule_device(rule, row.screens), row.refused) << row.what;
    EXPECT_EQ(rule.device_screen_id, row.screen_after) << row.what;
    EXPECT_EQ(rule.device_name, row.name_after) << row.what;
  }
}

// Runs the rule endpoints on the pump project, which has screen s1 with its units but no alarm
// file of its own; tests that need rules put them there first.
class AlarmRulesApi : public testing::Test {
 protected:
  // The project has to be on disk before the server starts.
  void SetUp() override {
    halvane_test::write_pump_project(api.project);
    api.mark_collected();
    api.start();
  }
  // Reads the saved file instead of asking the API, so a test sees what was really written. A file
  // that is absent or doesn't parse fails the expectation and gives an empty list.
  std::vector<AlarmRule> stored() const {
    auto text = halvane_test::ProjectDir::bytes(api.project.file("alarms.json"));
    auto rules = quarn_core::record::from_text<std::vector<AlarmRule>>(text);
    EXPECT_TRUE(rules.has_value()) << text;
    return rules ? *rules : std::vector<AlarmRule>{};
  }
  AlarmsApi api;
};

TEST_F(AlarmRulesApi, IdsAreGeneratedTrimmedAndKeptUnique) {
  // With an empty id the server makes one from the tag, in lower case: T gives alm_t_hi. The next
  // rule on the same tag finds that taken and gets the suffix _2.
  const auto first = api.send("POST", "/api/alarms/rules", rule_json(""));
  ASSERT_EQ(first.status, 201u) << first.body;
  EXPECT_TRUE(first.body.starts_with(R"({"id":"alm_t_hi","name":"温度高")")) << first.body;
  // Two blanks are trimmed to nothing, so this counts as no id and doesn't become an id made of
  // spaces.
  const auto second = api.send("POST", "/api/alarms/rules", rule_json("  "));
  EXPECT_EQ(second.status, 201u);
  EXPECT_TRUE(second.body.starts_with(R"({"id":"alm_t_hi_2")")) << second.body;
  // Stored as r1 without the blanks, which is why the plain r1 that follows is a conflict.
  EXPECT_EQ(api.send("POST", "/api/alarms/rules", rule_json(" r1 ")).status, 201u);
  const auto taken = api.send("POST", "/api/alarms/rules", rule_json("r1"));
  EXPECT_EQ(taken.status, 409u);
  EXPECT_EQ(taken.body, R"({"error":"报警规则 ID「r1」已存在"})");
  // The checks come before the id: an invalid rule with a taken id is a 400.
  const auto invalid =
      api.send("POST", "/api/alarms/rules", R"({"id":"r1","name":" ","tag":"T","threshold":5})");
  EXPECT_EQ(invalid.status, 400u) << invalid.body;
  EXPECT_NE(invalid.body.find(R"("details":[)"), std::string::npos);

  // Five rules were posted and three accepted; the 409 and the 400 must have left nothing in the
  // file.
  std::vector<std::string> ids;
  for (const auto& r : stored()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"alm_t_hi", "alm_t_hi_2", "r1"}));
}

TEST_F(AlarmRulesApi, DevicesAreCheckedAgainstTheScreens) {
  // The unit u3 is real and even carries the rule's tag, but it belongs to s2. A rule that names
  // s1 is refused all the same, so a matching tag doesn't outweigh the wrong screen.
  api.project.screen(ScreenBuilder("s2", "二号线").unit("u3", "泵三", {"T"}));
  const std::string refused =
      R"({"error":"关联设备「u3」不存在，或在多张画面里重名认不准，请重新选择设备",)"
      R"("details":["关联设备「u3」不存在，或在多张画面里重名认不准，请重新选择设备"]})";
  const auto wrong = api.send("POST", "/api/alarms/rules",
                              rule_json("r1", R"(,"device_screen_id":"s1","device_unit_id":"u3")"));
  EXPECT_EQ(wrong.status, 400u);
  EXPECT_EQ(wrong.body, refused);
  const auto right = api.send(
      "POST", "/api/alarms/rules",
      rule_json("r1", R"(,"device_screen_id":"s1","device_unit_id":"u1","device_name":" ")"));
  ASSERT_EQ(right.status, 201u) << right.body;
  // The blank device name was filled in from the unit on the screen, and the filled name is what
  // gets saved.
  EXPECT_EQ(stored().at(0).device_name, "泵一");
  const auto dropped =
      api.send("POST", "/api/alarms/rules", rule_json("r2", R"(,"device_screen_id":"s1")"));
  ASSERT_EQ(dropped.status, 201u);
  // A screen without a unit is no error. The field is dropped, and the reply leaves out the key
  // instead of sending null.
  EXPECT_EQ(dropped.body.find("device_screen_id"), std::string::npos) << dropped.body;
}

TEST_F(AlarmRulesApi, UpdatesByThePathIdAfterTheChecks) {
  api.project.alarms({rule_on("x", "T")});
  const auto updated =
      api.send("PUT", "/api/alarms/rules/x", R"({"id":"y","name":"新名","tag":"T","threshold":7})");
  ASSERT_EQ(updated.status, 200u) << updated.body;
  EXPECT_TRUE(updated.body.starts_with(R"({"id":"x")")) << updated.body;
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].id, "x");
  EXPECT_EQ(stored()[0].threshold, 7.0);

  // Two things are wrong here, a blank name and a rule that doesn't exist, and the 400 shows which
  // is found first.
  const auto invalid =
      api.send("PUT", "/api/alarms/rules/ghost", R"({"id":"","name":"","tag":"T","threshold":5})");
  EXPECT_EQ(invalid.status, 400u) << "the checks come before the lookup";
  // The same path with a valid body now reaches the lookup. The empty id in the body is accepted
  // because the path supplies it.
  const auto missing = api.send("PUT", "/api/alarms/rules/ghost", rule_json(""));
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"找不到报警规则：ghost"})");
}

TEST_F(AlarmRulesApi, DeletingEndsTheShelfAndTheEmptyFileStays) {
  api.project.alarms({rule_on("r1", "T")});
  api.sample("T", 9);
  api.reevaluate();
  // Five minutes of shelf, and the clock doesn't move in this test, so the shelf can't simply run
  // out before the rule is deleted.
  ASSERT_EQ(api.send("POST", "/api/alarms/rules/r1/shelve", R"({"duration_min":5})").status, 200u);
  ASSERT_EQ(halvane::runtime::active_shelves(*api.state->runtime).size(), 1u);

  // A refused deletion must leave r1 alone, as the next request still has to find it.
  EXPECT_EQ(api.send("DELETE", "/api/alarms/rules/nope").status, 404u);
  const auto removed = api.send("DELETE", "/api/alarms/rules/r1");
  ASSERT_EQ(removed.status, 200u);
  EXPECT_TRUE(removed.body.starts_with(R"({"id":"r1","name":"规则 r1")")) << removed.body;
  // Without this step a shelf would stay behind for a rule that no longer exists.
  EXPECT_TRUE(halvane::runtime::active_shelves(*api.state->runtime).empty());
  // The last rule leaves an empty list and not a missing file. The difference matters because a
  // missing file is what makes the listing seed rules.
  EXPECT_EQ(halvane_test::ProjectDir::bytes(api.project.file("alarms.json")), "[]\n");
  // A tag with a limit would seed a rule, but the file exists now.
  api.project.tags({[] {
    auto t = halvane_test::tag_named("T");
    t.hi = 80;
    return t;
  }()});
  // If an empty list were treated like a missing file, the deleted rule would come back here under
  // a generated id.
  const auto list = api.get("/api/alarms/rules");
  EXPECT_TRUE(list.body.starts_with(R"({"rules":[],)")) << list.body;
}

TEST_F(AlarmRulesApi, ListingSeedsAMissingFileAndSeedingTwiceWritesOnce) {
  // T has an upper limit and U has none, so seeding finds just one rule to make.
  auto t = halvane_test::tag_named("T");
  t.hi = 80;
  api.project.tags({t, halvane_test::tag_named("U")});
  // This is a plain read, yet it creates the file: the listing seeds when no rules have been
  // stored.
  const auto list = api.get("/api/alarms/rules");
  ASSERT_EQ(list.status, 200u) << list.body;
  EXPECT_TRUE(list.body.starts_with(R"({"rules":[{"id":"alm_t_hi")")) << list.body;
  EXPECT_NE(list.body.find(R"(,"shelves":[],"devices":[{"key":"s1/u1","unit_id":"u1")"),
            std::string::npos)
      << list.body;
  EXPECT_TRUE(list.body.ends_with(
      R"("default_suppress_statuses":["stop","standby","changeover","maint","fault","offline"],)"
      R"("read_only":true})"))
      << list.body;
  const std::string file = halvane_test::ProjectDir::bytes(api.project.file("alarms.json"));
  // bytes() gives this marker for an absent file. Without the check, the comparison below could
  // pass by matching one absent file with another.
  ASSERT_NE(file, "<missing>");

  // The body is ignored, and T already has its rule, so nothing is added and the file must keep
  // the same bytes.
  const auto seed = api.send("POST", "/api/alarms/rules/seed", R"({"ignored":true})");
  EXPECT_EQ(seed.body, R"({"added":0,"total":1})");
  EXPECT_EQ(halvane_test::ProjectDir::bytes(api.project.file("alarms.json")), file);

  // Now U has a limit as well. Seeding adds only the missing rule, 1 added of 2 in total, and a
  // repeat adds none.
  auto u = halvane_test::tag_named("U");
  u.hi = 50;
  api.project.tags({t, u});
  EXPECT_EQ(api.send("POST", "/api/alarms/rules/seed").body, R"({"added":1,"total":2})");
  EXPECT_EQ(api.send("POST", "/api/alarms/rules/seed").body, R"({"added":0,"total":2})");
}

TEST_F(AlarmRulesApi, BodiesThatDoNotReadAreRefusedAndTheServerGoesOn) {
  // An empty needle is found in any body, so those rows check the status alone.
  struct Row {
    const char* what;
    std::string body;
    unsigned status;
    std::string needle;
  };
  // An array nested 200,000 levels deep under a key the rule doesn't know. Skipping it must not
  // use stack for each level. The body is about 400 KB, below the size limit, so it does get as
  // far as the reader, and the rule is saved.
  std::string deep = R"({"id":"r9","name":"n","tag":"T","threshold":1,"junk":)";
  deep += std::string(200'000, '[') + std::string(200'000, ']') + "}";
  // A wrong type or a missing field is 422, while text that isn't JSON is 400. The oversized body
  // is nothing but spaces, one byte above 2 MiB, and the 413 shows that its size is judged before
  // its content.
  const std::vector<Row> rows = {
      {"not JSON", "{nope", 400, ""},
      {"threshold as text", R"({"id":"r1","name":"n","tag":"T","threshold":"5"})", 422,
       "threshold"},
      {"missing tag", R"({"id":"r1","name":"n","threshold":5})", 422, "missing field `tag`"},
      {"2 MiB + 1", std::string(2 * 1024 * 1024 + 1, ' '), 413, ""},
      {"deep unknown key", deep, 201, ""},
  };
  for (const Row& row : rows) {
    const auto reply = api.send("POST", "/api/alarms/rules", row.body);
    EXPECT_EQ(reply.status, row.status) << row.what << ": " << reply.body.substr(0, 200);
    EXPECT_NE(reply.body.find(row.needle), std::string::npos) << row.what << ": " << reply.body;
    // Some refusals close the connection. Without a new one the next request would fail for that
    // reason and say nothing about the server.
    if (reply.closes()) api.reconnect();
    EXPECT_EQ(api.get("/api/alarms/rules").status, 200u) << "after " << row.what;
  }
}

// Whoever saves a rule, the file holds the same bytes: the plan applies the
// route's normalisation and device check.
TEST_F(AlarmRulesApi, APlanSavesTheRuleAsTheRouteDoes) {
  namespace mp = halvane::plans;
  struct Row {
    const char* what;
    std::string rule;
  };
  // The rows cover the parts of the shared path: tidying texts and lists, finding the screen and
  // name of a unit given alone, and dropping a screen that has no unit.
  const std::vector<Row> rows = {
      {"texts, group, suppress and snapshot lists",
       R"({"id":" r1 ","name":"  温度高 ","tag":" T ","threshold":5,"group":"  ",)"
       R"("message":" 超限 ","suppress_statuses":[" Stop","FAULT","stop",""],)"
       R"("snapshot_tags":[" U","T","U "]})"},
      {"a device given by its unit only",
       R"({"id":"r2","name":"泵温","tag":"T","threshold":5,"device_unit_id":" u1 ",)"
       R"("device_name":" "})"},
      {"a screen without a unit",
       R"({"id":"r3","name":"泵温","tag":"T","threshold":5,"device_screen_id":"s1"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Starts each row with an empty list, so that the file holds this row's rule alone and can be
    // compared as a whole.
    api.project.alarms({});
    const auto posted = api.send("POST", "/api/alarms/rules", row.rule);
    ASSERT_EQ(posted.status, 201u) << posted.body;
    const std::string over_http = halvane_test::ProjectDir::bytes(api.project.file("alarms.json"));

    halvane_test::TempDir other;
    // A second installation with its own folder but the same clock, so a difference in time can't
    // make the two files differ.
    auto state = halvane_test::make_app_state(other, {.clock = &api.clock});
    halvane_test::ProjectDir project{other.data_dir()};
    // The device check looks units up on the screens, so both projects need the same ones.
    halvane_test::write_pump_project(project);
    project.alarms({});
    // The rule is handed over as read, with its stray blanks, so any tidying has to be done by the
    // plan itself.
    auto rule = quarn_core::record::from_text<AlarmRule>(row.rule);
    ASSERT_TRUE(rule);
    // A plan takes two steps: the card is stored first and then applied by its id. Applying is
    // asynchronous and is run to its end here.
    auto card =
        state->plans->create_card("upsert_alarm_rule", mp::PlanAction(mp::UpsertAlarmRule{*rule}));
    ASSERT_TRUE(card) << card.error().joined();
    auto applied = halvane_test::run_awaitable(mp::apply_plan(*state, card->id));
    ASSERT_TRUE(applied) << applied.error().joined();
    EXPECT_EQ(halvane_test::ProjectDir::bytes(project.file("alarms.json")), over_http);
  }

  // A unit the screens do not hold is refused by both.
  const std::string stray = R"({"id":"r4","name":"n","tag":"T","threshold":5,"device_unit_id":"u9"})";
  EXPECT_EQ(api.send("POST", "/api/alarms/rules", stray).status, 400u);
  halvane_test::TempDir other;
  auto state = halvane_test::make_app_state(other, {.clock = &api.clock});
  halvane_test::ProjectDir project{other.data_dir()};
  halvane_test::write_pump_project(project);
  project.alarms({});
  auto card = state->plans->create_card(
      "upsert_alarm_rule",
      mp::PlanAction(mp::UpsertAlarmRule{*quarn_core::record::from_text<AlarmRule>(stray)}));
  // The card is accepted with the unknown unit. The device is judged when the plan is applied, so
  // the refusal is expected there.
  ASSERT_TRUE(card);
  auto refused = halvane_test::run_awaitable(mp::apply_plan(*state, card->id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "二次校验失败：关联设备「u9」不存在，或在多张画面里重名认不准，请重新选择设备");
  // Still the empty list written above: a refused plan must not touch the file.
  EXPECT_EQ(halvane_test::ProjectDir::bytes(project.file("alarms.json")), "[]\n");
}

}  // namespace
