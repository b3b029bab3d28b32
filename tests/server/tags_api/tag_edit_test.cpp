// POST, PUT and DELETE /api/tags and the impact query over loopback, on real
// project files: what each answers, which files change, when the collection
// runs, and that edits wait for each other.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/record/read.hpp"
#include "core/record/write.hpp"
#include "core/tag_table/tag_def.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "core/async/async_semaphore.hpp"
#include "server/tags_api/tag_replies.hpp"
#include "server/support/tags_api_fixture.hpp"
#include "server/support/error_body.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvane_test::calc_tag;
using halvane_test::equipment_of;
using halvane_test::group_named;
using halvane_test::rule_on;
using halvane_test::ScreenBuilder;
using halvane_test::tag_of;
using halvane_test::TagsApi;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;
using Files = std::map<std::string, std::string>;

// Compared with the whole reply body, so a change to the wording, the punctuation or the JSON
// around it fails the create tests.
constexpr std::string_view kCreateReserved =
    R"({"error":"系统内置变量（System_*）由引擎自动维护，不能手动新建"})";
// PUT has its own wording. It is expected when the path names a reserved tag, when the new name is
// reserved, and when the body asks for kind system.
constexpr std::string_view kUpdateReserved =
    R"({"error":"系统内置变量（System_*）为只读运行态变量，不允许修改"})";

// Builds the expected body with the project's own compact writer, so an exact compare also covers
// the fields a request left out. The screens argument is pasted in as ready JSON, which means a
// caller passes text such as ["s1","s2"]. The doubled braces are literal braces to fmt.
std::string saved_reply(const TagDef& tag, std::string_view screens = "[]", int alarms = 0) {
  return fmt::format(R"({{"tag":{},"touched_screens":{},"touched_alarms":{}}})",
                     quarn_core::record::to_compact(tag), screens, alarms);
}

using halvane_test::error_body;

using halvane_test::stored_names;

using halvane_test::write_project;

// ---- create ----

TEST(TagCreate, StoresTheTrimmedNameAndRefusesItTwice) {
  TagsApi api;
  write_project(api, {tag_of("Zeta", TagKind::io)});
  api.start();
  // Taken after start(), so the later difference counts only what the create causes.
  const std::uint64_t wakes = api.wakes();

  const auto r = api.send("POST", "/api/tags", R"({"name":"  Flow1 ","desc":"流量"})");
  ASSERT_EQ(r.status, 201u) << r.body;
  // The expected tag is the helper's tag plus the one field the request set. If the server kept
  // the spaces around the name, or filled an omitted field differently, the exact compare below
  // would fail.
  TagDef stored = halvane_test::tag_named("Flow1");
  stored.desc = "流量";
  EXPECT_EQ(r.body, saved_reply(stored));
  // Last in memory, but the store keeps the file in name order.
  EXPECT_EQ(stored_names(api), (std::vector<std::string>{"Flow1", "Zeta"}));
  EXPECT_EQ(api.recorder->passes(), 1u) << "one collection before the answer";
  // A create wakes the loop exactly once. The rename test further down expects the opposite of an
  // update, so the two paths must stay distinct.
  EXPECT_EQ(api.wakes(), wakes + 1);

  // Sent without the spaces this time. The conflict shows that the trimmed name is what was
  // stored, and the pass count staying at 1 shows that a refused create does not collect.
  const auto again = api.send("POST", "/api/tags", R"({"name":"Flow1"})");
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, error_body("变量「Flow1」已存在，不能重复创建"));
  EXPECT_EQ(api.recorder->passes(), 1u);
}

// The table file is malformed JSON, so the 400 can only come from a check on the request alone.
// The second body shows that the check sees the trimmed name, and the third that kind system is
// refused even under an ordinary name.
TEST(TagCreate, ReservedNamesAreRefusedBeforeTheTableIsRead) {
  const std::string_view bodies[] = {
      R"({"name":"System_X"})",
      R"({"name":" System_X"})",
      R"({"name":"Plain","kind":"system"})",
  };
  for (const std::string_view body : bodies) {
    TagsApi api;
    api.project.raw("project/tags.json", "[{");  // any read would fail with 500
    api.start();
    const auto r = api.send("POST", "/api/tags", body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(r.body, kCreateReserved) << body;
  }
}

// Each row gets a fresh project holding only Flow, so no row depends on what an earlier one saved.
TEST(TagCreate, ChecksAndTheirOutcome) {
  struct Row {
    const char* name;
    std::string body;
    unsigned status;
    std::string reply;  // exact; empty: not compared
    bool saved;
  };
  // The reserved prefix is matched by case, so system_X is an ordinary name. In the second row
  // scale 0 and the unknown channel are both reported: details lists the two messages, and error
  // repeats the first. The last row's formula names a system tag that the project file does not
  // hold, and is still accepted.
  const Row rows[] = {
      {"lower-case prefix", R"({"name":"system_X"})", 201, "", true},
      {"rules and channel together", R"({"name":"Bad","scale":0,"channel_id":"nochan"})", 400,
       R"({"error":"变量 'Bad' 的缩放系数 scale 必须是非零有限数","details":[)"
       R"("变量 'Bad' 的缩放系数 scale 必须是非零有限数","变量 'Bad' 指定的通道「nochan」不存在"]})",
       false},
      {"broken formula", R"({"name":"C1","kind":"calc","expression":"Flow +"})", 400, "", false},
      {"formula on a system tag",
       R"({"name":"C2","kind":"calc","expression":"System_Ch_default_sim_Online"})", 201, "", true},
  };
  for (const Row& row : rows) {
    TagsApi api;
    write_project(api, {tag_of("Flow", TagKind::io)});
    const Files before = api.project_files();
    api.start();
    const auto r = api.send("POST", "/api/tags", row.body);
    EXPECT_EQ(r.status, row.status) << row.name << ": " << r.body;
    if (!row.reply.empty()) EXPECT_EQ(r.body, row.reply) << row.name;
    // Checked for each 400, so the broken formula, whose exact reply is not compared, must still
    // come with a details list that opens with a string.
    if (row.status == 400) EXPECT_NE(r.body.find(R"(,"details":[")"), std::string::npos) << r.body;
    // Two names are Flow and the new tag. For a refusal the whole file map is compared, so a stray
    // new file would fail as well as a changed one.
    if (row.saved)
      EXPECT_EQ(stored_names(api).size(), 2u) << row.name;
    else
      EXPECT_EQ(api.project_files(), before) << row.name << ": nothing may be written";
  }
}

// ---- update ----

class TagUpdate : public ::testing::Test {
 protected:
  // Flow: on two screens and in one rule; Sum reads it; Spare is free.
  void SetUp() override {
    write_project(api_, {tag_of("Flow", TagKind::io), calc_tag("Sum", "Flow * 2"),
                         tag_of("Spare", TagKind::io)});
    // Both rules, the history group and the three screens exist so that each test has files that
    // must change next to files that must not.
    api_.project.alarms({rule_on("r1", "Flow"), rule_on("r2", "Spare")});
    api_.project.history({group_named("g1", {"Spare"})});
    api_.project.screen(ScreenBuilder("s1", "一").unit("u1", "泵", {"Flow"}));
    api_.project.screen(ScreenBuilder("s2", "二").unit("u2", "阀", {"Flow", "Spare"}));
    api_.project.screen(ScreenBuilder("s3", "三").unit("u3", "罐", {"Spare"}));
    api_.mark_screens_collected();
  }

  // SetUp writes the project but does not start the server. Each test therefore takes its snapshot
  // first and calls start() itself.
  TagsApi api_;
};

// Spare is named in rule r2, group g1 and screens s2 and s3. Saving it under its old name must
// leave all of those alone, and the reply lists no touched screens and no alarms.
TEST_F(TagUpdate, SameNameChangesOnlyTheTagFile) {
  const Files before = api_.project_files();
  api_.start();
  const auto r = api_.send("PUT", "/api/tags/Spare", R"({"name":"Spare","desc":"备用"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  TagDef spare = halvane_test::tag_named("Spare");
  spare.desc = "备用";
  EXPECT_EQ(r.body, saved_reply(spare));
  Files after = api_.project_files();
  EXPECT_NE(after.at("tags.json"), before.at("tags.json"));
  // Putting the old bytes back lets one compare of the whole map cover every other file, including
  // files that were added or went missing.
  after["tags.json"] = before.at("tags.json");
  EXPECT_EQ(after, before) << "every other file keeps its bytes";
  EXPECT_EQ(api_.recorder->passes(), 1u);
}

TEST_F(TagUpdate, RenameCarriesTheNameIntoRulesScreensAndFormulas) {
  const Files before = api_.project_files();
  api_.start();
  const std::uint64_t wakes = api_.wakes();
  // The leading space in the new name is trimmed, as on create. The reply and the files below hold
  // Flow2 without it.
  const auto r = api_.send("PUT", "/api/tags/Flow", R"({"name":" Flow2"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  // Screens s1 and s2 show Flow and only rule r1 watches it, hence two ids and a count of 1. The
  // rewritten formula of Sum is not counted in the reply, so it is checked separately below.
  EXPECT_EQ(r.body, saved_reply(halvane_test::tag_named("Flow2"), R"(["s1","s2"])", 1));

  const Files after = api_.project_files();
  for (const char* changed :
       {"tags.json", "alarms.json", "screens/s1/screen.json", "screens/s2/screen.json"}) {
    EXPECT_NE(after.at(changed), before.at(changed)) << changed;
    // The search includes both quotes, so it finds Flow2 only as a complete JSON string and not as
    // part of a longer name or a formula.
    EXPECT_NE(after.at(changed).find(R"("Flow2")"), std::string::npos) << changed;
  }
  for (const char* kept : {"history.json", "oee.json", "screens/s3/screen.json"})
    EXPECT_EQ(after.at(kept), before.at(kept)) << kept;
  EXPECT_EQ(stored_names(api_), (std::vector<std::string>{"Flow2", "Spare", "Sum"}));
  // Sum's formula was "Flow * 2". The quoted search above cannot match it, because a space and not
  // a quote follows the name there.
  EXPECT_NE(after.at("tags.json").find("Flow2 * 2"), std::string::npos);
  EXPECT_EQ(api_.recorder->passes(), 1u);
  EXPECT_EQ(api_.wakes(), wakes) << "an update collects without waking the loop";
}

// No row may change anything, so all of them share one server and one snapshot, and the files and
// the pass count are checked once at the end.
TEST_F(TagUpdate, RefusalsChangeNothing) {
  struct Row {
    const char* target;
    const char* body;
    unsigned status;
    std::string reply;
  };
  // The order of checks shows in the replies. For Z the new name Spare is taken as well, yet the
  // answer is 404, so the old name is looked up before the new one is tested for a clash. The name
  // in the path is decoded but not trimmed: %20Flow looks for " Flow" and finds nothing, while
  // spaces in the body's name are dropped.
  const Row rows[] = {
      {"/api/tags/Flow", R"({"name":"Spare"})", 409, error_body("目标变量名「Spare」已存在")},
      {"/api/tags/Z", R"({"name":"Spare"})", 404, error_body("找不到变量：Z")},
      {"/api/tags/%20Flow", R"({"name":"Flow"})", 404, error_body("找不到变量： Flow")},
      {"/api/tags/System_CPU", R"({"name":"CPU"})", 400, std::string(kUpdateReserved)},
      {"/api/tags/Flow", R"({"name":"Flow","kind":"system"})", 400, std::string(kUpdateReserved)},
      {"/api/tags/Flow", R"({"name":"System_Flow"})", 400, std::string(kUpdateReserved)},
  };
  const Files before = api_.project_files();
  api_.start();
  for (const Row& row : rows) {
    const auto r = api_.send("PUT", row.target, row.body);
    EXPECT_EQ(r.status, row.status) << row.target << " " << row.body;
    EXPECT_EQ(r.body, row.reply) << row.target << " " << row.body;
  }
  EXPECT_EQ(api_.project_files(), before);
  EXPECT_EQ(api_.recorder->passes(), 0u);
}

// A rename writes several files as one save. The fault is placed on the last of the four, so the
// first three are already staged when it strikes and have to be undone.
TEST_F(TagUpdate, AFailedCombinedSaveAnswersTheWholeChainAndChangesNoFile) {
  const Files before = api_.project_files();
  api_.start();
  // The files: s1, s2, tags.json, then alarms.json, whose staged name is
  // taken by a folder.
  const fs::path alarms = api_.project.file("alarms.json");
  // A staged name holds the process id and a counter value. With the counter at 10, s1 takes 10,
  // s2 takes 11, tags.json takes 12 and alarms.json takes 13, which is the load plus 3. The value
  // has to be read right before the request, and the offset must follow any change in the number
  // or order of the files saved.
  const fs::path blocked =
      alarms.parent_path() /
      fmt::format(".alarms.json.{}.{}.staged", ::getpid(), quarn_core::fs::WRITE_COUNTER.load() + 3);
  fs::create_directories(blocked);

  const auto r = api_.send("PUT", "/api/tags/Flow", R"({"name":"Flow2"})");
  // Removed before the files are compared, so the test's own obstacle is gone by then. fs::remove
  // deletes a folder only when it is empty.
  fs::remove(blocked);
  EXPECT_EQ(r.status, 500u);
  // The message runs from the outside in: the file being saved, the rollback, the staged path,
  // then the system's text. "File exists" is the text for EEXIST, the error of an exclusive create
  // on a taken name.
  EXPECT_EQ(r.body, error_body(fmt::format("保存 {} 失败，已回滚本次修改: 写入暂存文件失败：{}: "
                                           "File exists",
                                           alarms.string(), blocked.string())));
  EXPECT_EQ(api_.project_files(), before);
  EXPECT_EQ(api_.recorder->passes(), 0u);
}

// ---- delete ----

TEST(TagDelete, OnlyATagNothingUsesIsRemoved) {
  // Flow is used only by Sum's formula, so that reference alone has to be enough to block the
  // delete.
  TagsApi api;
  write_project(
      api, {tag_of("Flow", TagKind::io), calc_tag("Sum", "Flow + 1"), tag_of("Free", TagKind::io)});
  api.start();
  // Raw bytes are kept rather than names, so a refused delete that rewrote the table in another
  // form would also be noticed.
  const std::string table = halvane_test::ProjectDir::bytes(api.project.file("tags.json"));

  const auto used = api.send("DELETE", "/api/tags/Flow");
  EXPECT_EQ(used.status, 409u);
  EXPECT_EQ(used.body.find(R"({"error":")"), 0u) << used.body;
  // A refusal nests the impact under its own key behind the error text. A successful delete
  // answers with the impact object itself, which is why the check for Free expects it at position
  // 0.
  EXPECT_NE(used.body.find(R"(,"impact":{"tag":"Flow","action":"delete","blocked":true,)"),
            std::string::npos)
      << used.body;
  EXPECT_NE(used.body.find(R"("kind":"calc_tag","target_id":"Sum")"), std::string::npos);
  EXPECT_EQ(halvane_test::ProjectDir::bytes(api.project.file("tags.json")), table);

  const auto free = api.send("DELETE", "/api/tags/Free");
  ASSERT_EQ(free.status, 200u) << free.body;
  EXPECT_EQ(free.body.find(R"({"tag":"Free","action":"delete","blocked":false,)"), 0u) << free.body;
  EXPECT_EQ(stored_names(api), (std::vector<std::string>{"Flow", "Sum"}));
  EXPECT_EQ(api.recorder->passes(), 0u) << "a delete collects nothing";

  EXPECT_EQ(api.send("DELETE", "/api/tags/Free").body, error_body("找不到变量：Free"));
  // System_X is not in the table, yet the answer is 400 and not 404: the reserved name is refused
  // without regard to whether such a tag exists.
  const auto reserved = api.send("DELETE", "/api/tags/System_X");
  EXPECT_EQ(reserved.status, 400u);
  EXPECT_EQ(reserved.body, error_body("系统内置变量（System_*）不允许删除"));
}

// Nothing uses T1, so a plain delete would go through. The foreign Origin header is what turns it
// into a 403.
TEST(TagDelete, ACrossSiteRequestIsRefusedAndTheTagStays) {
  TagsApi api;
  write_project(api, {tag_of("T1", TagKind::io)});
  api.start();
  const auto r = api.send("DELETE", "/api/tags/T1", {}, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(stored_names(api), std::vector<std::string>{"T1"});
}

// ---- impact ----

TEST(TagImpact, ActionChoosesTheImpact) {
  TagsApi api;
  write_project(api, {tag_of("A", TagKind::io), tag_of("B", TagKind::io)});
  api.project.alarms({rule_on("r1", "A")});
  api.start();
  struct Row {
    const char* target;
    unsigned status;
    // Must stand at the very start of the body. An empty prefix is found at position 0 of any
    // text, so such a row checks the status alone.
    std::string prefix;
  };
  // A is watched by rule r1, which blocks a delete but not a rename to the unused name C. A rename
  // to B is blocked because B exists. The action is matched by case: "Rename" is not recognised
  // and gives the delete impact, as does leaving the parameter out. Giving it twice is an error.
  const Row rows[] = {
      {"/api/tags/A/impact", 200, R"({"tag":"A","action":"delete","blocked":true,)"},
      {"/api/tags/A/impact?action=rename&to=C", 200,
       R"({"tag":"A","action":"rename","blocked":false,)"},
      {"/api/tags/A/impact?action=rename&to=B", 200,
       R"({"tag":"A","action":"rename","blocked":true,)"},
      {"/api/tags/A/impact?action=Rename&to=C", 200,
       R"({"tag":"A","action":"delete","blocked":true,)"},
      {"/api/tags/A/impact?action=rename&action=delete", 400, ""},
      {"/api/tags/Q/impact", 404, error_body("找不到变量：Q")},
  };
  const Files before = api.project_files();
  for (const Row& row : rows) {
    const auto r = api.get(row.target);
    EXPECT_EQ(r.status, row.status) << row.target << " " << r.body;
    EXPECT_EQ(r.body.find(row.prefix), 0u) << row.target << " " << r.body;
  }
  EXPECT_EQ(api.project_files(), before);
}

// ---- the project lock ----

// A create and an update queued behind a held lock run in arrival order, and
// the update finds the tag the create saved.
TEST(TagEdits, WaitForEachOtherInArrivalOrder) {
  TagsApi api;
  write_project(api, {tag_of("Old", TagKind::io)});
  api.start();
  // While the test holds the lock, both edits have to queue, which makes their order observable.
  // Resetting held releases it.
  auto held = api.state->project_lock->try_lock();
  ASSERT_TRUE(held);
  // Polls every 10 ms for up to 500 rounds, about five seconds, and then requires the exact queue
  // length.
  const auto wait_for_queue = [&](std::size_t n) {
    for (int i = 0; i < 500 && api.state->project_lock->waiting() < n; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(api.state->project_lock->waiting(), n);
  };
  // The request is written by hand because sending and reading must be separate steps here: the
  // reply cannot come until the lock is free. body.size() counts bytes, as Content-Length
  // requires, so the character in desc counts as three.
  const auto raw = [&](std::string_view method, std::string_view target, std::string_view body) {
    return fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        method, target, api.port(), body.size(), body);
  };
  // Each request needs its own connection, since the first stays unanswered while the second is
  // sent.
  halvane_test::TestClient first(api.port());
  halvane_test::TestClient second(api.port());
  first.write(raw("POST", "/api/tags", R"({"name":"New"})"));
  // The second request goes out only once the first is known to be queued. Without this wait the
  // arrival order would be left to chance.
  wait_for_queue(1);
  second.write(raw("PUT", "/api/tags/New", R"({"name":"New","desc":"改"})"));
  wait_for_queue(2);
  // Both edits are waiting at this point, so the table must still hold only the old tag.
  EXPECT_EQ(stored_names(api), std::vector<std::string>{"Old"});
  held.reset();

  EXPECT_EQ(first.read_reply().status, 201u);
  const auto updated = second.read_reply();
  // An update of an unknown tag answers 404, so the 200 shows that the create had finished before
  // the update looked for New.
  EXPECT_EQ(updated.status, 200u) << updated.body;
  EXPECT_EQ(stored_names(api), (std::vector<std::string>{"New", "Old"}));
}

// ---- what the request readers refuse ----

TEST(TagEdits, BadBodiesAndPathsAreRefusedBeforeTheHandler) {
  TagsApi api;
  write_project(api, {tag_of("T1", TagKind::io)});
  const Files before = api.project_files();
  api.start();

  EXPECT_EQ(api.send("POST", "/api/tags", "{not json").status, 400u);
  EXPECT_EQ(api.send("PUT", "/api/tags/T1", R"({"name":"T1",)").status, 400u);
  // Well-formed JSON with a value of the wrong type gives 422 and names the field, unlike the two
  // syntax errors above, which give 400.
  const auto typed = api.send("POST", "/api/tags", R"({"name":"X","scale":"big"})");
  EXPECT_EQ(typed.status, 422u);
  EXPECT_NE(typed.body.find("scale"), std::string::npos) << typed.body;
  // The fixed text around the value is 22 bytes, 20 before it and 2 after, so the body comes to
  // 2097153 bytes, one more than 2 MiB. The assert below catches an edit to the text that forgets
  // the 22.
  const std::string big =
      R"({"name":"X","desc":")" + std::string(2 * 1024 * 1024 + 1 - 22, 'a') + R"("})";
  ASSERT_EQ(big.size(), 2u * 1024 * 1024 + 1);
  const auto too_big = api.send("POST", "/api/tags", big);
  EXPECT_EQ(too_big.status, 413u);
  // The server may close the connection after refusing a body this large, and the requests that
  // follow need an open one.
  if (too_big.closes()) api.reconnect();
  // %FF decodes to a byte that cannot occur in UTF-8, so the path is refused although the body is
  // in order.
  const auto bad_path = api.send("PUT", "/api/tags/%FF", R"({"name":"X"})");
  EXPECT_EQ(bad_path.status, 400u) << bad_path.body;
  // Compared here, before the next request, because that one succeeds and changes the table.
  EXPECT_EQ(api.project_files(), before);

  // An unknown key nested deeper than any recursion could go is skipped.
  constexpr std::size_t kDepth = 200'000;
  const std::string deep =
      R"({"name":"Deep","extra":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  const auto skipped = api.send("POST", "/api/tags", deep);
  EXPECT_EQ(skipped.status, 201u) << skipped.body.substr(0, 200);
  EXPECT_EQ(api.get("/api/tags/T1/impact").status, 200u) << "the server still answers";
}

}  // namespace
