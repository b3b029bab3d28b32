// The batch rename, batch create and screen sync endpoints over loopback, on
// real project files: what each answers, which files change, when the
// collection runs or is woken, and that batches wait for each other.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/record/read.hpp"
#include "core/tag_table/tag_def.hpp"
#include "core/async/async_semaphore.hpp"
#include "server/tags_api/tag_batch.hpp"
#include "server/support/tags_api_fixture.hpp"
#include "server/support/error_body.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvane_test::calc_tag;
using halvane_test::group_named;
using halvane_test::ProjectDir;
using halvane_test::rule_on;
using halvane_test::ScreenBuilder;
using halvane_test::tag_of;
using halvane_test::TagsApi;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;
using Files = std::map<std::string, std::string>;

// A system tag's name that serves as a whole formula. No test stores a tag of this name, so only
// the formula check's own knowledge can accept it.
constexpr std::string_view kSystemFormula = "System_Ch_default_sim_Online";

using halvane_test::error_body;

// A table that does not read gives an empty list, so the caller's comparison fails rather than
// this helper.
std::vector<TagDef> stored_tags(const TagsApi& api) {
  auto tags = quarn_core::record::from_text<std::vector<TagDef>>(
      ProjectDir::bytes(api.project.file("tags.json")));
  return tags ? *tags : std::vector<TagDef>{};
}

using halvane_test::stored_names;

// The marker tells a missing tag from one whose formula is empty, as that of an io tag is.
std::string formula_of(const TagsApi& api, std::string_view name) {
  for (const TagDef& t : stored_tags(api))
    if (t.name == name) return t.expression;
  return "<none>";
}

using halvane_test::write_project;

// Waits until `n` requests queue behind the held project lock.
void wait_for_queue(TagsApi& api, std::size_t n) {
  // Polls for at most 500 × 10 ms, about five seconds, and leaves as soon as the queue is long
  // enough. The check after the loop turns a time-out into a failure.
  for (int i = 0; i < 500 && api.state->project_lock->waiting() < n; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(api.state->project_lock->waiting(), n);
}

// Builds the request by hand so that a test can write it on a connection and read the reply later.
// Content-Length counts bytes, which is what size() gives.
std::string raw_post(const TagsApi& api, std::string_view target, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      target, api.port(), body.size(), body);
}

// ---- batch rename ----

class BatchRename : public ::testing::Test {
 protected:
  // A, B and Free are io tags; Sum reads A and B; rule r1 watches A and keeps
  // B, r2 watches Free; s1 shows A and B, s2 Free, s3 nothing renamed here.
  void SetUp() override {
    write_project(api_, {tag_of("A", TagKind::io), tag_of("B", TagKind::io),
                         tag_of("Free", TagKind::io), calc_tag("Sum", "A + B * 2")});
    auto r1 = rule_on("r1", "A");
    r1.snapshot_tags = {"B"};
    api_.project.alarms({r1});
    api_.project.screen(ScreenBuilder("s1", "一").unit("u1", "泵", {"A", "B"}));
    api_.project.screen(ScreenBuilder("s2", "二").unit("u2", "阀", {"Free"}));
    api_.project.screen(ScreenBuilder("s3", "三").unit("u3", "罐"));
    // With a snapshot stored for each screen, a later count of passes comes from the rename and
    // not from a read that had to collect first.
    api_.mark_screens_collected();
  }

  TagsApi api_;
};

// The suffix "b" turns A into Ab and B into Bb. The test follows both through the table, the
// formula, the screen and the rule, and holds the files that name neither to their old bytes.
TEST_F(BatchRename, EveryUseFollowsTheNewNames) {
  const Files before = api_.project_files();
  api_.start();
  const auto r = api_.send("POST", "/api/tags/batch-rename", R"({"names":["A","B"],"suffix":"b"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"renamed":2,"touched_screens":["s1"],"touched_alarms":1})");
  EXPECT_EQ(stored_names(api_), (std::vector<std::string>{"Ab", "Bb", "Free", "Sum"}));
  EXPECT_EQ(formula_of(api_, "Sum"), "Ab + Bb * 2");
  const Files after = api_.project_files();
  EXPECT_NE(after.at("screens/s1/screen.json").find(R"("Ab")"), std::string::npos);
  // "Bb" is in the rules only as the snapshot tag of r1, so finding it shows that snapshot tags
  // are renamed as well as the watched one.
  EXPECT_NE(after.at("alarms.json").find(R"("Bb")"), std::string::npos);
  for (const char* kept :
       {"history.json", "oee.json", "screens/s2/screen.json", "screens/s3/screen.json"})
    EXPECT_EQ(after.at(kept), before.at(kept)) << kept;
  EXPECT_EQ(api_.recorder->passes(), 1u) << "one collection before the answer";
}

// "x" takes the name "xx" frees in the same batch.
TEST(BatchRenameShift, ANameFreedInTheBatchCanBeTaken) {
  // The prefix maps x to xx and xx to xxx. Done one after the other on the live names, the first
  // step would merge both tags: "x + xx * 10" would become "xx + xx * 10" and then "xxx + xxx *
  // 10". The expected formula keeps the two operands apart.
  TagsApi api;
  write_project(
      api, {tag_of("x", TagKind::io), tag_of("xx", TagKind::io), calc_tag("Sum", "x + xx * 10")});
  api.project.screen(ScreenBuilder("s1").unit("u1", "泵", {"x", "xx"}));
  api.start();
  const auto r = api.send("POST", "/api/tags/batch-rename", R"({"names":["x","xx"],"prefix":"x"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"renamed":2,"touched_screens":["s1"],"touched_alarms":0})");
  EXPECT_EQ(stored_names(api), (std::vector<std::string>{"Sum", "xx", "xxx"}));
  EXPECT_EQ(formula_of(api, "Sum"), "xx + xxx * 10");
  const std::string screen = ProjectDir::bytes(api.project.file("screens/s1/screen.json"));
  // The closing quote is part of the search, so "xx" cannot match at the start of "xxx".
  const auto first = screen.find(R"("tag": "xx")");
  const auto second = screen.find(R"("tag": "xxx")");
  ASSERT_NE(first, std::string::npos) << screen;
  ASSERT_NE(second, std::string::npos) << screen;
  EXPECT_LT(first, second) << "the first point keeps the first tag";
}

// "zzz" does not occur in "Free", so the new name equals the old one. That is still a rename with
// status 200, but the bytes of the whole project must come out unchanged.
TEST_F(BatchRename, ANameThePatternKeepsEndsWithItsUsesAsTheyWere) {
  const Files before = api_.project_files();
  api_.start();
  const auto r = api_.send("POST", "/api/tags/batch-rename",
                           R"({"names":["Free"],"find":"zzz","replace":"y"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  // Counted, its screen passed through the temporary name and back; no rule of
  // its own, so the rules file is not written.
  EXPECT_EQ(r.body, R"({"renamed":1,"touched_screens":["s2"],"touched_alarms":0})");
  EXPECT_EQ(api_.project_files(), before);
}

// Each row gets a server and project of its own, so one row's rename cannot change the counts of
// the next.
TEST_F(BatchRename, RulesAreCountedOnceAndUntouchedRulesAreNotWritten) {
  struct Row {
    const char* body;
    std::uint64_t alarms;
    bool rules_written;
  };
  const Row rows[] = {
      {R"({"names":["A"],"prefix":"n_"})", 1, true},
      // The monitored and the snapshot tag of one rule, over two passes each.
      {R"({"names":["A","B"],"prefix":"n_"})", 1, true},
      {R"({"names":["Sum"],"prefix":"n_"})", 0, false},
  };
  for (const Row& row : rows) {
    TagsApi api;
    write_project(api,
                  {tag_of("A", TagKind::io), tag_of("B", TagKind::io), calc_tag("Sum", "A + B")});
    auto r1 = rule_on("r1", "A");
    r1.snapshot_tags = {"B"};
    // r2 watches a tag that no row renames; if it were counted, the first two rows would report 2.
    api.project.alarms({r1, rule_on("r2", "Other")});
    const std::string rules = ProjectDir::bytes(api.project.file("alarms.json"));
    api.start();
    const auto r = api.send("POST", "/api/tags/batch-rename", row.body);
    ASSERT_EQ(r.status, 200u) << row.body << ": " << r.body;
    // The closing brace belongs to the search text, so an expected 1 cannot match a reply of 10.
    EXPECT_NE(r.body.find(fmt::format(R"("touched_alarms":{}}})", row.alarms)), std::string::npos)
        << row.body << ": " << r.body;
    // The bytes differ exactly when the row expects a write: renaming Sum touches no rule, and the
    // file must stay as it was.
    EXPECT_EQ(ProjectDir::bytes(api.project.file("alarms.json")) != rules, row.rules_written)
        << row.body;
  }
}

TEST_F(BatchRename, AnEmptyListAnswersZeros) {
  api_.start();
  const auto r = api_.send("POST", "/api/tags/batch-rename", R"({"names":[]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"renamed":0,"touched_screens":[],"touched_alarms":0})");
}

// The preview answers 200 with "ok":false and lists the problem per item, while the apply turns
// the same problem into a 400. The valid rename of A in the same request is not applied either.
TEST_F(BatchRename, PreviewReportsAnUnknownNameAndTheApplyRefusesIt) {
  const Files before = api_.project_files();
  api_.start();
  const std::string body = R"({"names":["A","Nope"],"prefix":"n_"})";
  const auto preview = api_.send("POST", "/api/tags/batch-rename/preview", body);
  ASSERT_EQ(preview.status, 200u) << preview.body;
  // Position 0 means that the reply begins with this text.
  EXPECT_EQ(preview.body.find(R"({"ok":false,"items":[)"), 0u) << preview.body;
  // The unknown tag keeps its old name as the new one: the prefix "n_" is not put on a source that
  // does not exist.
  EXPECT_NE(preview.body.find(
                R"({"old_name":"Nope","new_name":"Nope","ref_count":0,"error":"源变量不存在"})"),
            std::string::npos)
      << preview.body;

  const auto apply = api_.send("POST", "/api/tags/batch-rename", body);
  EXPECT_EQ(apply.status, 400u);
  EXPECT_EQ(apply.body,
            R"({"error":"Nope → Nope：源变量不存在","details":["Nope → Nope：源变量不存在"]})");
  EXPECT_EQ(api_.project_files(), before);
  // A refused batch must not collect, as nothing changed that the live values would have to
  // follow.
  EXPECT_EQ(api_.recorder->passes(), 0u);
}

// Each row fails for another reason, with its own status and exact reply. The screen binds A, so a
// rename that wrote the screens before it found the problem would show in the file comparison.
TEST_F(BatchRename, RefusalsLeaveEveryFileAsItWas) {
  struct Row {
    const char* name;
    std::vector<TagDef> tags;
    const char* body;
    unsigned status;
    std::string reply;
  };
  // In the first row the formula was already broken before the request, and the check covers the
  // whole table, so renaming the unrelated A is refused. In the second, 7 ms is 7000000 ns, the
  // stamp inside the temporary name; the table already holds the name meant for the first pair.
  const Row rows[] = {
      {"a formula left on a missing tag",
       {tag_of("A", TagKind::io), calc_tag("Sum", "Gone + 1")},
       R"({"names":["A"],"prefix":"n_"})",
       400,
       R"({"error":"批量改名后公式校验未通过，未保存：计算点 'Sum' 引用了不存在的变量 'Gone'",)"
       R"("details":["计算点 'Sum' 引用了不存在的变量 'Gone'"]})"},
      // The manual clock stands at 7 ms.
      {"a temporary name in use",
       {tag_of("A", TagKind::io), tag_of("__rename_tmp_7000000_0", TagKind::io)},
       R"({"names":["A"],"prefix":"n_"})",
       409,
       error_body("临时改名撞名，请重试")},
  };
  for (const Row& row : rows) {
    TagsApi api;
    // Set before the request, since the temporary name is built from the clock's reading.
    api.clock.set_ms(7);
    write_project(api, row.tags);
    api.project.screen(ScreenBuilder("s1").unit("u1", "泵", {"A"}));
    const Files before = api.project_files();
    api.start();
    const auto r = api.send("POST", "/api/tags/batch-rename", row.body);
    EXPECT_EQ(r.status, row.status) << row.name << ": " << r.body;
    EXPECT_EQ(r.body, row.reply) << row.name;
    EXPECT_EQ(api.project_files(), before) << row.name;
    EXPECT_EQ(api.recorder->passes(), 0u) << row.name;
  }
}

// The history file is no valid JSON, so its groups cannot follow the rename. The batch goes on
// without them and leaves the broken bytes for the user to repair.
TEST_F(BatchRename, AnUnreadableHistoryFileDoesNotBlockAndKeepsItsBytes) {
  // Replaces the valid empty history that SetUp wrote.
  api_.project.raw("project/history.json", "[{ broken");
  api_.start();
  const auto r = api_.send("POST", "/api/tags/batch-rename", R"({"names":["A"],"suffix":"2"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(ProjectDir::bytes(api_.project.file("history.json")), "[{ broken");
  // Only A is in the batch, so B stays as it is in the same formula.
  EXPECT_EQ(formula_of(api_, "Sum"), "A2 + B * 2");
}

// The counterpart with a history file that reads: its group names B, and the file is rewritten
// with B2.
TEST_F(BatchRename, HistoryGroupsFollowTheRename) {
  api_.project.history({group_named("g1", {"B"})});
  api_.start();
  const auto r = api_.send("POST", "/api/tags/batch-rename", R"({"names":["B"],"suffix":"2"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(ProjectDir::bytes(api_.project.file("history.json")).find(R"("B2")"),
            std::string::npos);
}

// Formulas may name the system tags; the check after a rename knows them.
TEST(BatchRenameSystemTags, AFormulaOnASystemTagDoesNotBlockARename) {
  // The formula check runs over the table for an empty batch as well as for a real one, so both
  // bodies have to pass with the system tag in a formula.
  for (const char* body : {R"({"names":[]})", R"({"names":["A"],"suffix":"2"})"}) {
    TagsApi api;
    write_project(api, {tag_of("A", TagKind::io), calc_tag("Up", std::string(kSystemFormula))});
    api.start();
    const auto r = api.send("POST", "/api/tags/batch-rename", body);
    EXPECT_EQ(r.status, 200u) << body << ": " << r.body;
  }
}

// Calls the rename directly on copies in memory, without a server. The pairs A to B and B to A
// need a step through temporary names; without it both tags would end under one name.
TEST(BatchRenameApply, SwapExchangesEveryUse) {
  halvane::changes::RenameCopies uses;
  uses.tags = {tag_of("A", TagKind::io), tag_of("B", TagKind::io), calc_tag("Diff", "A - B")};
  // A reference, not a copy: the checks below read the tags as the rename left them.
  std::vector<TagDef>& tags = uses.tags;
  uses.screens = {ScreenBuilder("s1").unit("u1", "泵", {"A", "B", "A"}).build(),
                  ScreenBuilder("s0").unit("u2", "阀", {"B"}).build()};
  auto rule = rule_on("r1", "A");
  rule.snapshot_tags = {"B"};
  uses.rules = {rule};

  auto applied = halvane::changes::apply_batch_rename({{"A", "B"}, {"B", "A"}}, 5, uses);
  ASSERT_TRUE(applied) << applied.error().joined();
  EXPECT_EQ(applied->renamed, 2u);
  // The screens were given as s1, s0 and come back sorted by id.
  EXPECT_EQ(applied->touched_screens, (std::vector<std::string>{"s0", "s1"}));
  // The rule names both tags, once as the watched tag and once as a snapshot tag, and still counts
  // as one.
  EXPECT_EQ(applied->touched_alarms, 1u);
  EXPECT_EQ(uses.touched_rules.size(), 1u);
  EXPECT_TRUE(uses.touched_groups.empty());
  EXPECT_TRUE(uses.touched_equipments.empty());
  EXPECT_EQ(tags[0].name, "B");
  EXPECT_EQ(tags[1].name, "A");
  // Subtraction makes the order visible: "A - B" must become "B - A", where a sum would hide a
  // lost swap.
  EXPECT_EQ(tags[2].expression, "B - A");
  // Collects the points of s1 and then of s0 in order: A, B, A and B turn into B, A, B and A.
  std::vector<std::string> bound;
  for (const auto& s : uses.screens)
    for (const auto& p : s.units[0].points) bound.push_back(p.tag.value_or(""));
  EXPECT_EQ(bound, (std::vector<std::string>{"B", "A", "B", "A"}));
  EXPECT_EQ(uses.rules[0].tag, "B");
  EXPECT_EQ(uses.rules[0].snapshot_tags, std::vector<std::string>{"A"});

  // A clock before the epoch stamps 0; the clash is with a pair's new name.
  auto clash = halvane::changes::apply_batch_rename({{"A", "__rename_tmp_0_0"}}, -3, uses);
  // The temporary name for the first pair would be "__rename_tmp_0_0", exactly the new name asked
  // for, so the rename ends as a conflict.
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind(), quarn_core::ErrorKind::conflict);
}

// ---- batch create ----

class BatchCreate : public ::testing::Test {
 protected:
  void SetUp() override { write_project(api_, {tag_of("A", TagKind::io)}); }
  TagsApi api_;
};

// All rows go to one server over one project, and the files are compared once after the last row;
// a write by any of them would show there.
TEST_F(BatchCreate, RefusalsAnswerEveryProblemAndWriteNothing) {
  struct Row {
    const char* name;
    const char* body;
    unsigned status;
    std::string reply;  // exact; empty: not compared
  };
  const std::string kCount = "批量生成数量需在 1..=100 之间";
  // The rows also fix which error wins. A missing channel is reported once for each tag of the
  // series, P1 to P3. A calc tag with the same missing channel gets only the formula's error. Text
  // that is no JSON answers 400, while valid JSON with a value of the wrong type answers 422.
  const Row rows[] = {
      {"count 0", R"({"template":{"name":"P1"},"count":0})", 400,
       fmt::format(R"({{"error":"{0}","details":["{0}"]}})", kCount)},
      {"count 101", R"({"template":{"name":"P1"},"count":101})", 400,
       fmt::format(R"({{"error":"{0}","details":["{0}"]}})", kCount)},
      {"a missing channel, once per tag in series order",
       R"({"template":{"name":"P1","channel_id":"nochan"},"count":3})", 400,
       R"({"error":"变量 'P1' 指定的通道「nochan」不存在","details":["变量 'P1' 指定的通道「nochan」不存在",)"
       R"("变量 'P2' 指定的通道「nochan」不存在","变量 'P3' 指定的通道「nochan」不存在"]})"},
      {"a calc series goes through the formula check",
       R"({"template":{"name":"K1","kind":"calc","expression":"Gone + 1","channel_id":"nochan"},)"
       R"("count":1})",
       400,
       R"({"error":"计算点 'K1' 引用了不存在的变量 'Gone'","details":["计算点 'K1' 引用了不存在的变量 'Gone'"]})"},
      {"a clash with the table", R"({"template":{"name":"A"},"count":1})", 400, ""},
      {"not JSON", "{not json", 400, ""},
      {"count as a text", R"({"template":{"name":"P1"},"count":"3"})", 422, ""},
  };
  const Files before = api_.project_files();
  api_.start();
  for (const Row& row : rows) {
    const auto r = api_.send("POST", "/api/tags/batch-create", row.body);
    EXPECT_EQ(r.status, row.status) << row.name << ": " << r.body;
    if (!row.reply.empty()) {
      EXPECT_EQ(r.body, row.reply) << row.name;
    }
    // The reply to a wrongly typed value has to name the field, here "count".
    if (row.status == 422) {
      EXPECT_NE(r.body.find("count"), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(api_.project_files(), before);
}

TEST_F(BatchCreate, AddsTheSeriesAndWakesTheLoop) {
  api_.start();
  // Taken before the first create, as the baseline for the difference checked below.
  const std::uint64_t wakes = api_.wakes();
  // A calc series needs no channel, even a missing one.
  const auto calc = api_.send(
      "POST", "/api/tags/batch-create",
      R"({"template":{"name":"K1","kind":"calc","expression":"A + 1","channel_id":"nochan"},"count":1})");
  EXPECT_EQ(calc.status, 201u) << calc.body;
  // The series counts on from the number at the end of the name: P9 is followed by P10 and P11, so
  // the name grows by a digit.
  const auto r = api_.send("POST", "/api/tags/batch-create",
                           R"({"template":{"name":"P9","address":"40001"},"count":3})");
  ASSERT_EQ(r.status, 201u) << r.body;
  EXPECT_EQ(r.body, R"({"added":3,"names":["P9","P10","P11"]})");
  // The table is in text order, which puts P10 and P11 before P9, while the reply lists the names
  // in series order.
  EXPECT_EQ(stored_names(api_), (std::vector<std::string>{"A", "K1", "P10", "P11", "P9"}));
  // One wake for each of the two creates, however many tags a create adds.
  EXPECT_EQ(api_.wakes(), wakes + 2);
  EXPECT_EQ(api_.recorder->passes(), 0u) << "a batch wakes the loop and collects nothing itself";
  // Read back through the endpoint too, so the new tags are known to the running server and not
  // only to the file.
  const auto listed = api_.get("/api/tags");
  for (const char* name : {"P9", "P10", "P11"})
    EXPECT_NE(listed.body.find(fmt::format(R"("name":"{}")", name)), std::string::npos) << name;
}

// The test holds the project lock itself, so both requests are certain to wait at the same time,
// without relying on lucky timing.
TEST_F(BatchCreate, TwoBatchesAtOnceRunOneAfterTheOther) {
  api_.start();
  auto held = api_.state->project_lock->try_lock();
  ASSERT_TRUE(held);
  const std::string body = R"({"template":{"name":"Q1"},"count":2})";
  // Two connections, so that the second request can reach the server while the first is still
  // unanswered.
  halvane_test::TestClient first(api_.port());
  halvane_test::TestClient second(api_.port());
  first.write(raw_post(api_, "/api/tags/batch-create", body));
  // The second request is sent only when the first is in the queue; that fixes the order in which
  // they get the lock.
  wait_for_queue(api_, 1);
  second.write(raw_post(api_, "/api/tags/batch-create", body));
  wait_for_queue(api_, 2);
  // Lets the queue go. The first request adds Q1 and Q2; the second then reads a table that holds
  // them already.
  held.reset();
  EXPECT_EQ(first.read_reply().status, 201u);
  const auto clashed = second.read_reply();
  // Had both read the table before either wrote, this one would have succeeded as well. The 400
  // shows that the check runs under the lock.
  EXPECT_EQ(clashed.status, 400u) << clashed.body;
  EXPECT_EQ(stored_names(api_), (std::vector<std::string>{"A", "Q1", "Q2"}));
}

// ---- screen sync ----

TEST(ScreenSync, AppendsWhatTheScreensBindAndNothingElse) {
  // The table holds A, and the screen binds A, New2 and New1: two tags are added, which makes
  // three in total, and they are stored in name order rather than in the order of the points.
  TagsApi api;
  write_project(api, {tag_of("A", TagKind::io)});
  api.project.screen(ScreenBuilder("s1").unit("u1", "泵", {"A", "New2", "New1"}));
  api.start();
  const std::uint64_t wakes = api.wakes();
  const auto r = api.send("POST", "/api/tags/sync-screens");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"added":2,"total":3})");
  EXPECT_EQ(stored_names(api), (std::vector<std::string>{"A", "New1", "New2"}));
  // Unlike a batch create, a sync leaves the collection loop asleep.
  EXPECT_EQ(api.wakes(), wakes);
  EXPECT_EQ(api.recorder->passes(), 0u);
}

TEST(ScreenSync, NothingMissingWritesNothing) {
  struct Row {
    const char* name;
    bool screen;
  };
  for (const Row row : {Row{"every point has its tag", true}, Row{"no screens", false}}) {
    TagsApi api;
    write_project(api, {tag_of("A", TagKind::io), tag_of("B", TagKind::io)});
    // The blanks around B are deliberate: the name is trimmed before it is looked up, so it counts
    // as the B in the table and not as a third tag.
    if (row.screen) api.project.screen(ScreenBuilder("s1").unit("u1", "泵", {"A", " B "}));
    const fs::path table = api.project.file("tags.json");
    // Set back by ten seconds, so that even a rewrite with the same bytes is caught by the changed
    // time. The comparison of contents alone would miss it.
    const auto old_time = fs::last_write_time(table) - 10s;
    fs::last_write_time(table, old_time);
    const Files before = api.project_files();
    api.start();
    const auto r = api.send("POST", "/api/tags/sync-screens");
    EXPECT_EQ(r.status, 200u) << row.name;
    EXPECT_EQ(r.body, R"({"added":0,"total":2})") << row.name;
    EXPECT_EQ(api.project_files(), before) << row.name;
    EXPECT_EQ(fs::last_write_time(table), old_time) << row.name;
  }
}

// The screen binds a tag that would have to be added, so a sync that took the broken table for an
// empty one would replace the file, and the comparison would show it.
TEST(ScreenSync, AnUnreadableTableAnswers500AndWritesNothing) {
  TagsApi api;
  api.project.raw("project/tags.json", "[{");
  api.project.screen(ScreenBuilder("s1").unit("u1", "泵", {"New"}));
  const Files before = api.project_files();
  api.start();
  const auto r = api.send("POST", "/api/tags/sync-screens");
  EXPECT_EQ(r.status, 500u);
  // Only the beginning is compared; the message after it is left open.
  EXPECT_EQ(r.body.find(R"({"error":")"), 0u) << r.body;
  EXPECT_EQ(api.project_files(), before);
}

TEST(ScreenSync, ACrossSiteRequestIsRefused) {
  TagsApi api;
  write_project(api, {tag_of("A", TagKind::io)});
  // Leaves the sync something to add, so the unchanged files prove that the request was turned
  // away before it did any work.
  api.project.screen(ScreenBuilder("s1").unit("u1", "泵", {"New"}));
  const Files before = api.project_files();
  api.start();
  // The Origin header names a host other than the loopback address the server listens on; that
  // alone makes the request cross-site.
  const auto r =
      api.send("POST", "/api/tags/sync-screens", {}, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(api.project_files(), before);
}

}  // namespace
