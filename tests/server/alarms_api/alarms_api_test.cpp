// The alarm endpoints over the real router, the real alarm engine on its
// database and the real alarm step: the active summary and its first pass,
// history pages, acknowledgement, shelving with its re-evaluation and
// broadcast, and the cross-site refusal of the body-less actions.

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "server/support/alarms_api_fixture.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/sqlite/connection.hpp"
#include "alarm/engine/alarm_engine.hpp"
#include "server/alarms_api/alarm_endpoints.hpp"
#include "core/async/async_semaphore.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/config_reloads.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "support/screen_tab.hpp"

namespace {

using halvane_test::AlarmsApi;
using halvane_test::rule_on;
using quarn_core::alarm::AlarmRule;
using quarn_core::alarm::AlarmSeverity;
using namespace std::chrono_literals;

// A body that doesn't parse is recorded as a failure but doesn't stop the test; the caller then
// gets a default value.
quarn_core::json::Value parsed(const std::string& body) {
  auto v = quarn_core::json::parse(body);
  EXPECT_TRUE(v.has_value()) << body;
  return v ? std::move(*v) : quarn_core::json::Value();
}

// Whether each key appears, as a key, after the one before it.
bool keys_in_order(std::string_view body, std::initializer_list<std::string_view> keys) {
  std::size_t at = 0;
  for (std::string_view k : keys) {
    // The search is for the quoted name with its colon, so a string value that equals a key
    // doesn't match. It works on the text and ignores nesting. The position stays on the key just
    // found, so a key listed twice in a row would match itself.
    at = body.find("\"" + std::string(k) + "\":", at);
    if (at == std::string_view::npos) return false;
  }
  return true;
}

// The summary counts by severity and the active list is sorted by it, so tests need rules that
// differ in nothing else.
AlarmRule rule_with(std::string id, std::string tag, AlarmSeverity severity) {
  AlarmRule r = rule_on(std::move(id), std::move(tag));
  r.severity = severity;
  return r;
}

// s1 with both pumps, r1 (high) on T and r2 (critical) on U, both raised.
void raise_two(AlarmsApi& api) {
  halvane_test::write_pump_project(api.project);
  api.project.alarms(
      {rule_with("r1", "T", AlarmSeverity::high), rule_with("r2", "U", AlarmSeverity::critical)});
  // Samples alone raise nothing; the alarms appear when the rules are evaluated below, so the
  // values have to be in place first.
  api.sample("T", 9);
  api.sample("U", 9);
  api.mark_collected();
  api.reevaluate();
  // A failed assertion here only leaves this helper, not the test that called it, which goes on
  // and reports its own failures too.
  ASSERT_EQ(api.active().size(), 2u);
}

// `n` alarms of r1 raised and recovered normally, a second apart.
void recover_times(AlarmsApi& api, int n) {
  // One round gives one history entry. The clock moves only after the recovery, so the entries
  // begin at 0, 1000 and 2000 ms from the start, which the range rows of the history test rely on.
  for (int i = 0; i < n; ++i) {
    api.sample("T", 9);
    api.reevaluate();
    api.sample("T", 0);
    api.reevaluate();
    api.clock.advance(1s);
  }
}

// The complete reply for a project without rules or alarms. Comparing it whole also fixes the
// order of the keys.
constexpr std::string_view kEmptySummary =
    R"({"alarms":[],"shelves":[],"summary":{"active":0,"unacked":0,"critical":0,"high":0,)"
    R"("medium":0,"low":0,"shelved":0,"history_total":0,"rule_total":0},"read_only":true})";

// mark_collected() is left out on purpose: the first read then finds that no pass has finished and
// has to wait for one.
TEST(AlarmSummary, FirstReadWaitsForOnePassAndLaterReadsDoNot) {
  AlarmsApi api;
  halvane_test::write_pump_project(api.project);
  api.start();
  // Starting the server runs no pass by itself, so the one counted later belongs to the first
  // read.
  ASSERT_EQ(api.recorder->passes(), 0u);
  const auto first = api.get("/api/alarms/active");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(api.recorder->passes(), 1u) << "the pass ran before the answer";
  EXPECT_EQ(first.body, kEmptySummary);
  EXPECT_EQ(api.get("/api/alarms/active").body, kEmptySummary);
  // The count stays at one: the second read answers from what the first pass left.
  EXPECT_EQ(api.recorder->passes(), 1u);
}

TEST(AlarmSummary, BrokenRuleFileCountsNoRulesAndShowsTheKeptReloadError) {
  AlarmsApi api;
  halvane_test::write_pump_project(api.project);
  // Cut off in the middle of the array, so the file exists but can't be parsed.
  api.project.raw("project/alarms.json", "[1,");
  api.mark_collected();
  api.start();
  const auto before = parsed(api.get("/api/alarms/active").body);
  // The summary still answers with a broken file and counts no rules. The parse error isn't
  // reported at this point, because the reply shows only an error kept from a reload.
  EXPECT_EQ(before.as_object().find("summary")->as_object().find("rule_total")->as_u64(), 0u);
  EXPECT_FALSE(before.as_object().contains("rules_error")) << "no reload has failed yet";

  (void)halvane::runtime::reload_alarm_rules(*api.state->runtime);
  // The error shown now was kept by the reload just above. It is an extra key in a normal 200
  // reply, not a failed request.
  const auto reply = api.get("/api/alarms/active");
  EXPECT_EQ(reply.status, 200u);
  const auto after = parsed(reply.body);
  const auto* error = after.as_object().find("rules_error");
  ASSERT_NE(error, nullptr) << reply.body;
  EXPECT_TRUE(error->as_string().starts_with("解析报警规则 JSON 失败")) << error->as_string();
  // The optional key has a fixed place, between the summary and read_only.
  EXPECT_TRUE(
      keys_in_order(reply.body, {"alarms", "shelves", "summary", "rules_error", "read_only"}));
}

TEST(AlarmSummary, CountsBySeverityAcknowledgementAndShelves) {
  AlarmsApi api;
  raise_two(api);
  api.start();
  // Acknowledging leaves r1 active, whereas shelving r2 ends its alarm. That makes one active,
  // none unacknowledged, one high and no critical, one shelf, and one history entry for r2.
  ASSERT_EQ(api.send("POST", "/api/alarms/r1/ack").status, 200u);
  ASSERT_EQ(api.send("POST", "/api/alarms/rules/r2/shelve", R"({"duration_min":5})").status, 200u);
  const auto reply = api.get("/api/alarms/active");
  const auto v = parsed(reply.body);
  const auto& summary = v.as_object().find("summary")->as_object();
  EXPECT_EQ(reply.body.substr(reply.body.find("\"summary\"")),
            R"("summary":{"active":1,"unacked":0,"critical":0,"high":1,"medium":0,"low":0,)"
            R"("shelved":1,"history_total":1,"rule_total":2},"read_only":true})");
  // Guards against a key that is added elsewhere in the code without this test being extended.
  EXPECT_EQ(summary.size(), 9u);
  EXPECT_EQ(v.as_object().find("shelves")->as_array().size(), 1u);
}

TEST(AlarmHistory, PagesAreClampedAndTheTotalIgnoresTheRange) {
  AlarmsApi api;
  halvane_test::write_pump_project(api.project);
  api.project.alarms({rule_on("r1", "T")});
  api.mark_collected();
  // Taken before the first alarm is raised, so it equals the time of the oldest entry.
  const std::int64_t start = api.clock.now_ms();
  recover_times(api, 3);
  api.start();
  struct Row {
    std::string query;
    std::size_t items;
  };
  // Limits are clamped: 0 becomes 1, and 10000 is lowered but still covers the three entries.
  // Offset 2 leaves only the third. Offsets beyond the signed 64-bit range give an empty page, as
  // does a range that ends before it starts. The window of 500 ms holds only the first alarm, and
  // an unknown parameter is ignored.
  const std::vector<Row> rows = {
      {"", 3},
      {"?limit=0", 1},
      {"?limit=10000", 3},
      {"?limit=2&offset=2", 1},
      {"?offset=9223372036854775808", 0},
      {"?offset=18446744073709551615", 0},
      {"?start_ms=" + std::to_string(start + 5000) + "&end_ms=" + std::to_string(start), 0},
      {"?start_ms=" + std::to_string(start) + "&end_ms=" + std::to_string(start + 500), 1},
      {"?other=1", 3},
  };
  for (const Row& row : rows) {
    const auto reply = api.get("/api/alarms/history" + row.query);
    ASSERT_EQ(reply.status, 200u) << row.query << " " << reply.body;
    const auto v = parsed(reply.body);
    EXPECT_EQ(v.as_object().find("items")->as_array().size(), row.items) << row.query;
    // The total counts the whole history, so it stays at 3 even where the page is empty.
    EXPECT_EQ(v.as_object().find("total")->as_u64(), 3u) << row.query;
    EXPECT_TRUE(v.as_object().find("read_only")->as_bool());
  }
}

TEST(AlarmHistory, RefusesBadQueriesBeforeTheHandler) {
  AlarmsApi api;
  api.start();
  // Numbers that are too large are clamped, but a negative number, a word or a repeated parameter
  // can't be read at all and is a 400.
  for (const char* query :
       {"?limit=-1", "?offset=-1", "?limit=abc", "?limit=1&limit=2", "?start_ms=x"}) {
    const auto reply = api.get(std::string("/api/alarms/history") + query);
    EXPECT_EQ(reply.status, 400u) << query;
    EXPECT_TRUE(reply.body.find("Failed to deserialize query string") != std::string::npos)
        << query << " " << reply.body;
  }
  EXPECT_EQ(api.get("/api/alarms/history").status, 200u) << "still serving";
}

TEST(AlarmHistory, ItemKeysInTheirOrderWithANullRecoverValue) {
  AlarmsApi api;
  halvane_test::write_pump_project(api.project);
  api.project.alarms({rule_on("r1", "T")});
  // Only this high sample is ever taken, so the recovery below can't come from a normal value.
  api.sample("T", 9);
  api.mark_collected();
  api.reevaluate();
  api.start();
  // A shelved alarm recovers without a value.
  ASSERT_EQ(api.send("POST", "/api/alarms/rules/r1/shelve", R"({"duration_min":5})").status, 200u);
  const auto reply = api.get("/api/alarms/history");
  EXPECT_TRUE(reply.body.starts_with(R"({"items":[{"id":")")) << reply.body;
  // With a single item, the page's own total and read_only follow directly after the item's last
  // key, so one call checks the order on both levels.
  EXPECT_TRUE(
      keys_in_order(reply.body, {"id",           "rule_id",       "rule_name",      "tag",
                                 "device_name",  "group",         "severity",       "condition",
                                 "message",      "trigger_value", "recover_value",  "limit_value",
                                 "unit",         "triggered_at",  "recovered_at",   "duration_sec",
                                 "duration_min", "duration_hour", "recover_reason", "acknowledged",
                                 "ack_by",       "ack_at",        "ack_note",       "snapshot",
                                 "total",        "read_only"}))
      << reply.body;
  EXPECT_NE(reply.body.find(R"("recover_value":null)"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find(R"("recover_reason":"shelved")"), std::string::npos);
  // The item gives its recovery time as recovered_at; the form in milliseconds must not show up
  // beside it.
  EXPECT_EQ(reply.body.find("recovered_at_ms"), std::string::npos);
}

TEST(AlarmAck, AcknowledgesByRuleOrAlarmIdOnce) {
  AlarmsApi api;
  raise_two(api);
  // r1 was raised first, but the list puts the critical alarm ahead of the high one, so the front
  // is r2.
  const std::string alarm_id = api.active().front().id;  // r2, critical first
  api.start();

  const auto missing = api.send("POST", "/api/alarms/x/ack");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"找不到活动报警：x"})");

  // The content type promises JSON, so an empty body is refused. The next request sends neither
  // body nor type and is accepted.
  const auto empty_json =
      api.send("POST", "/api/alarms/r2/ack", "", {{"Content-Type", "application/json"}});
  EXPECT_EQ(empty_json.status, 400u) << "an empty body under a JSON type is malformed";

  const auto first = api.send("POST", "/api/alarms/r2/ack");
  ASSERT_EQ(first.status, 200u) << first.body;
  const auto a = parsed(first.body);
  // The path named the rule r2, and the reply carries the id of the alarm itself. That id is used
  // for the second attempt.
  EXPECT_EQ(a.as_object().find("id")->as_string(), alarm_id);
  EXPECT_TRUE(a.as_object().find("acknowledged")->as_bool());
  EXPECT_EQ(a.as_object().find("ack_by")->as_string(), "值班员") << "no body: the default name";

  // With a later time, another name and a note, identical bytes prove that a repeat overwrites
  // none of the first acknowledgement.
  api.clock.advance(60s);
  const auto again =
      api.send("POST", "/api/alarms/" + alarm_id + "/ack", R"({"ack_by":"乙","note":"再次"})");
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(again.body, first.body) << "by alarm id: the same alarm, unchanged";

  // Trimmed of an ideographic space, then cut to 200 characters.
  std::string name;
  // Characters of three bytes and one byte alternate, so 250 characters are 500 bytes and the
  // expected 200 are 400. A cut by bytes would give a different length or split a character.
  for (int i = 0; i < 250; ++i) name += (i % 2 == 0) ? "甲" : "b";
  const auto cut = api.send("POST", "/api/alarms/r1/ack",
                            "{\"ack_by\":\"\u3000" + name + "\",\"note\":\"  夜班  \"}");
  ASSERT_EQ(cut.status, 200u);
  const auto c = parsed(cut.body);
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += (i % 2 == 0) ? "甲" : "b";
  EXPECT_EQ(c.as_object().find("ack_by")->as_string(), expected);
  EXPECT_EQ(c.as_object().find("ack_note")->as_string(), "夜班");

  // Both alarms were acknowledged one by one above, so nothing is left to count, and asking again
  // is no error.
  EXPECT_EQ(api.send("POST", "/api/alarms/ack-all").body, R"({"acknowledged":0})");
  EXPECT_EQ(api.send("POST", "/api/alarms/ack-all").body, R"({"acknowledged":0})");
}

TEST(AlarmAck, AckAllCountsAndReevaluatesNothing) {
  AlarmsApi api;
  raise_two(api);
  api.start();
  // Raising the alarms has already caused evaluations, so the test compares with this count and
  // not with zero.
  const std::size_t evaluations = api.recorder->evaluations();
  const auto reply = api.send("POST", "/api/alarms/ack-all", R"({"ack_by":"丙"})");
  EXPECT_EQ(reply.body, R"({"acknowledged":2})");
  for (const auto& a : api.active()) EXPECT_EQ(a.ack_by, "丙");
  // An acknowledgement changes who has seen an alarm, not whether it is active, so the rules need
  // no new evaluation.
  EXPECT_EQ(api.recorder->evaluations(), evaluations);
}

TEST(AlarmAck, CrossSiteActionsAreRefusedBeforeTheEngine) {
  AlarmsApi api;
  raise_two(api);
  api.start();
  // These actions work without a body, so no JSON content type is there to hold back a request
  // from another site. The Origin header has to decide.
  const std::vector<std::pair<std::string, std::string>> evil = {{"Origin", "http://evil.example"}};
  for (const char* path : {"/api/alarms/ack-all", "/api/alarms/r1/ack", "/api/alarms/rules/seed"}) {
    const auto reply = api.send("POST", path, {}, evil);
    EXPECT_EQ(reply.status, 403u) << path;
    // The next request gets a new connection, so its result doesn't depend on what the refusal did
    // to the old one.
    api.reconnect();
  }
  EXPECT_EQ(api.send("DELETE", "/api/alarms/rules/r1/shelve", {}, evil).status, 403u);
  api.reconnect();
  // The status alone wouldn't prove that nothing happened; the alarms themselves must still be
  // unacknowledged.
  for (const auto& a : api.active()) EXPECT_FALSE(a.acknowledged) << a.rule_id;
}

TEST(AlarmShelve, ChecksInOrderAndReplacesTheShelf) {
  AlarmsApi api;
  raise_two(api);
  api.start();
  const std::string duration = R"({"error":"屏蔽时长需在 1 分钟至 7 天（10080 分钟）之间"})";
  struct Row {
    std::string path;
    std::string body;
    unsigned status;
    std::string reply;  // "" when only the status matters
  };
  // The first row is wrong twice, and the 404 shows that the rule is looked up before the duration
  // is checked. 0 and 10081 lie just outside the range of 1 to 10080 minutes. A negative or
  // missing duration and an array already fail while being read, hence 422.
  const std::vector<Row> rows = {
      {"/api/alarms/rules/nope/shelve", R"({"duration_min":0})", 404,
       R"({"error":"找不到报警规则：nope"})"},
      {"/api/alarms/rules/r1/shelve", R"({"duration_min":0})", 400, duration},
      {"/api/alarms/rules/r1/shelve", R"({"duration_min":10081})", 400, duration},
      {"/api/alarms/rules/r1/shelve", R"({"duration_min":-5})", 422, ""},
      {"/api/alarms/rules/r1/shelve", R"({"reason":"x"})", 422, ""},
      {"/api/alarms/rules/r1/shelve", R"([1])", 422, ""},
  };
  for (const Row& row : rows) {
    const auto reply = api.send("POST", row.path, row.body);
    EXPECT_EQ(reply.status, row.status) << row.body << " " << reply.body;
    if (!row.reply.empty()) {
      EXPECT_EQ(reply.body, row.reply);
    }
  }
  {
    // Bodies that do not decode are refused without waiting for the lock.
    auto held = api.state->project_lock->try_lock();
    ASSERT_TRUE(held);
    // The test itself holds the project lock, so a handler that took the lock before decoding
    // would wait here. The body lacks its duration. The lock is given back at the end of this
    // block, since the later requests need it.
    EXPECT_EQ(api.send("POST", "/api/alarms/rules/r1/shelve", "{}").status, 422u);
  }
  EXPECT_EQ(api.active().size(), 2u) << "nothing was shelved";

  const auto first = api.send("POST", "/api/alarms/rules/r1/shelve",
                              R"({"duration_min":30,"shelved_by":" 甲 ","reason":"检修"})");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_TRUE(first.body.starts_with(R"({"rule_id":"r1","rule_name":"规则 r1","shelved_by":"甲",)"
                                     R"("reason":"检修","shelved_at":")"))
      << first.body;
  // Only r2 is left. The alarm ends as part of the shelving request, without a new sample.
  EXPECT_EQ(api.active().size(), 1u) << "the shelved rule's alarm recovered";

  // Time passes, so the expiry below shows whether the second shelf counts from now or from the
  // first one.
  api.clock.advance(120s);
  const auto second = api.send("POST", "/api/alarms/rules/r1/shelve", R"({"duration_min":10})");
  ASSERT_EQ(second.status, 200u);
  const auto shelves = halvane::runtime::active_shelves(*api.state->runtime);
  ASSERT_EQ(shelves.size(), 1u);
  // Replacing can shorten a shelf: the first would have lasted 30 minutes from its start, and the
  // new one ends 12 minutes after that same start.
  EXPECT_EQ(shelves[0].expires_at_ms, api.clock.now_ms() + 10 * 60'000);
  EXPECT_NE(first.body, second.body);
}

// Each failure answers by the kind the engine gives it: an acknowledgement
// 404 whatever failed, the shelf step of a found rule 400 (its duration, the
// write, no engine), no such rule 404 and ack-all's failed write 500.
TEST(AlarmActions, FailuresAnswerTheirStatuses) {
  // A row can break the setting in two ways, by taking the engine away or by making writes to one
  // table fail. The first and fourth rows need neither.
  struct Row {
    const char* what;
    bool null_engine;
    const char* refusing_table;  // the write into it fails; none when empty
    std::string method;
    std::string path;
    std::string body;
    unsigned status;
  };
  const std::vector<Row> rows = {
      {"no such alarm", false, "", "POST", "/api/alarms/x/ack", "", 404},
      {"the acknowledgement is not written", false, "alarm_active", "POST", "/api/alarms/r1/ack",
       "", 404},
      {"ack-all is not written", false, "alarm_active", "POST", "/api/alarms/ack-all", "", 500},
      {"no such rule to shelve", false, "", "POST", "/api/alarms/rules/nope/shelve",
       R"({"duration_min":5})", 404},
      {"a refused duration", false, "alarm_shelve", "POST", "/api/alarms/rules/r1/shelve",
       R"({"duration_min":0})", 400},
      {"the shelf is not written", false, "alarm_shelve", "POST", "/api/alarms/rules/r1/shelve",
       R"({"duration_min":5})", 400},
      {"no engine to keep the shelf", true, "", "POST", "/api/alarms/rules/r1/shelve",
       R"({"duration_min":5})", 400},
  };
  // A new fixture for each row, because a removed engine or a trigger in the database would carry
  // over to the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    AlarmsApi api;
    raise_two(api);
    // Done only now because raise_two needs a working engine to raise its alarms.
    if (row.null_engine) api.state->runtime->alarms.install(nullptr);
    if (*row.refusing_table != '\0') {
      // Opens the engine's own database file a second time and adds the triggers there. This comes
      // after raise_two, whose writes have to succeed.
      auto db = quarn_core::sqlite::Connection::open(
          api.dir.data_dir() / "data" / "alarms.sqlite", quarn_core::sqlite::OpenFlags::read_write);
      ASSERT_TRUE(db) << db.error().joined();
      const std::string table = row.refusing_table;
      // Both kinds of write are refused, so the row holds whether the engine inserts or updates.
      // Reading still works, so the alarm or rule is found and only storing the change fails.
      ASSERT_TRUE(db->execute_batch(
          "CREATE TRIGGER refuse_insert BEFORE INSERT ON " + table +
          " BEGIN SELECT RAISE(ABORT, 'disk gone'); END;"
          "CREATE TRIGGER refuse_update BEFORE UPDATE ON " + table +
          " BEGIN SELECT RAISE(ABORT, 'disk gone'); END;"));
    }
    api.start();
    const auto reply = api.send(row.method, row.path, row.body);
    EXPECT_EQ(reply.status, row.status) << reply.body;
  }
}

TEST(AlarmShelve, TheOpenScreenSeesTheAlarmGoBeforeTheReply) {
  AlarmsApi api;
  halvane_test::write_pump_project(api.project);
  api.project.alarms({rule_on("r1", "T")});
  api.sample("T", 9);
  api.mark_collected();
  api.reevaluate();
  api.start();
  // Opened while the alarm is active, so the first message must contain it. Otherwise its absence
  // later would prove nothing.
  halvane_test::ScreenTab tab(api.port(), "s1");
  const auto shown = tab.read();
  ASSERT_TRUE(shown);
  ASSERT_NE(shown->find("规则 r1"), std::string::npos) << *shown;

  ASSERT_EQ(api.send("POST", "/api/alarms/rules/r1/shelve", R"({"duration_min":5})").status, 200u);
  // Sent before the reply, so it is waiting already.
  const auto next = tab.read(1s);
  ASSERT_TRUE(next);
  // The alarm's name is missing from the very next message, so the screen was told by the shelving
  // itself and not by some later pass.
  EXPECT_EQ(next->find("规则 r1"), std::string::npos) << *next;
  tab.close();
}

TEST(AlarmShelve, UnshelvingReevaluatesWithOrWithoutAShelf) {
  AlarmsApi api;
  raise_two(api);
  api.start();
  // Shelving ends r1's alarm and leaves r2, so the return to two alarms after the shelf is removed
  // can be seen.
  ASSERT_EQ(api.send("POST", "/api/alarms/rules/r1/shelve", R"({"duration_min":5})").status, 200u);
  ASSERT_EQ(api.active().size(), 1u);

  EXPECT_EQ(api.send("DELETE", "/api/alarms/rules/r1/shelve").body,
            R"({"existed":true,"rule_id":"r1"})");
  // No new sample was taken. The last value of T is still 9, so evaluating again is enough to
  // raise the alarm once more.
  EXPECT_EQ(api.active().size(), 2u) << "re-evaluated: T is still high";

  // Counted again after the real unshelving, so the difference of one belongs to the request that
  // found no shelf.
  const std::size_t evaluations = api.recorder->evaluations();
  EXPECT_EQ(api.send("DELETE", "/api/alarms/rules/r1/shelve").body,
            R"({"existed":false,"rule_id":"r1"})");
  EXPECT_EQ(api.recorder->evaluations(), evaluations + 1) << "re-evaluated all the same";
  EXPECT_EQ(api.send("DELETE", "/api/alarms/rules/ghost/shelve").body,
            R"({"existed":false,"rule_id":"ghost"})")
      << "the id is not looked up";
}

TEST(AlarmPageLimits, ClampAndOffsetConversion) {
  using halvane::alarms_api::history_limit;
  using halvane::alarms_api::history_offset;
  // A page has at least one entry and at most 500; 500 itself passes unchanged and 501 is the
  // first value to be lowered.
  EXPECT_EQ(history_limit(0), 1);
  EXPECT_EQ(history_limit(500), 500);
  EXPECT_EQ(history_limit(501), 500);
  EXPECT_EQ(history_limit(UINT64_MAX), 500);
  EXPECT_EQ(history_offset(0), 0);
  // This is one more than the largest signed 64-bit number. A plain conversion would make it
  // negative, so it is held at the maximum, which lies beyond any real history and gives an empty
  // page.
  EXPECT_EQ(history_offset(UINT64_C(9223372036854775808)), INT64_MAX);
  EXPECT_EQ(history_offset(UINT64_MAX), INT64_MAX);
}

}  // namespace
