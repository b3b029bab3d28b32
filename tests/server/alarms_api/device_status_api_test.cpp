// Device status bindings over the real router: the listing in its two key
// orders, the binding edit with its normalisation, limits and check order,
// the saved screen and its backup, and the collection pass that runs after
// the project lock is released.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/support/alarms_api_fixture.hpp"
#include "server/changes/device_status_changes.hpp"
#include "server/project/screens.hpp"
#include "core/async/async_semaphore.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/text_cases.hpp"

namespace {

namespace fs = std::filesystem;
using halvane_test::AlarmsApi;

using halvane_test::repeat;

// `n` entries "k0".."k{n-1}", each to run.
std::string map_of(int n) {
  // Gives distinct keys, so `n` is also the number of entries after parsing: map_of(2) is
  // {"k0":"run","k1":"run"} and map_of(0) is {}.
  std::string out = "{";
  // The inner parentheses make a std::string first; the separator, a plain `const char*`, can then
  // be joined to it.
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":\"run\"");
  return out + "}";
}

// The project is on disk before each test body, but the server is not started. Each test calls
// `api.start()` itself, which leaves room to install a hook or a snapshot first.
class DeviceStatusApi : public testing::Test {
 protected:
  // These three tags make up the list that a `status_tag` is checked against: "T1" can be bound,
  // while "Nope" in the refusal table is unknown.
  void SetUp() override {
    halvane_test::write_pump_project(api.project);
    api.project.tags({halvane_test::tag_named("T"), halvane_test::tag_named("U"),
                      halvane_test::tag_named("T1")});
  }
  // `path` is "screen/unit" and goes into the target unescaped, so a row can send a
  // percent-encoded id such as `..%2Fx/u1`.
  halvane_test::HttpReply put(const std::string& path, const std::string& body) {
    return api.send("PUT", "/api/alarms/devices/" + path + "/status", body);
  }
  // Reads the unit back from the data directory rather than from a reply, so the assertions on it
  // prove what was saved.
  quarn_core::screen::Unit stored_unit(const std::string& id) {
    auto screen = halvane::project::load_screen(api.project.data_dir(), "s1");
    EXPECT_TRUE(screen);
    for (const auto& u : screen->units)
      if (u.id == id) return u;
    // ASSERT macros return void and cannot be used in a function with a result, so a missing unit
    // records a failure and yields an empty unit.
    ADD_FAILURE() << "no unit " << id;
    return {};
  }
  AlarmsApi api;
};

// Uses its own AlarmsApi instead of the fixture, because the fixture would write the pump project
// with its screen.
TEST(DeviceStatusList, NoScreensListNoDevices) {
  AlarmsApi api;
  api.start();
  const auto reply = api.get("/api/alarms/devices");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"devices":[]})");
}

TEST_F(DeviceStatusApi, ListsInTwoKeyOrdersWithTheConfiguredStatusUntilCollected) {
  api.start();
  const auto list = api.get("/api/alarms/devices");
  // Compared as text, since a parsed comparison would not notice the key order. Here the keys are
  // alphabetical; the binding object further down has its own order.
  EXPECT_EQ(
      list.body,
      R"({"devices":[)"
      R"({"configured_status":"run","current_status":"run","key":"s1/u1","name":"泵一",)"
      R"("screen_id":"s1","screen_title":"一号线","status_map":{},"status_tag":null,"unit_id":"u1"},)"
      R"({"configured_status":"run","current_status":"run","key":"s1/u2","name":"泵二",)"
      R"("screen_id":"s1","screen_title":"一号线","status_map":{},"status_tag":null,"unit_id":"u2"}]})");

  // The binding object of the rules listing and of the edit starts with the key.
  const std::string binding =
      R"({"key":"s1/u1","unit_id":"u1","name":"泵一","screen_id":"s1","screen_title":"一号线",)"
      R"("configured_status":"run","current_status":"run","status_tag":null,"status_map":{}})";
  // A null tag with a filled map is accepted, but the map is dropped: the reply shows `status_map`
  // as {}.
  const auto reply = put("s1/u1", R"({"status_tag":null,"status_map":{"1":"run"}})");
  EXPECT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.body, binding);
  EXPECT_NE(api.get("/api/alarms/rules").body.find(binding), std::string::npos);
}

// Calls the binding functions directly on the runtime and the loaded screens, so no server is
// started.
TEST_F(DeviceStatusApi, CurrentStatusComesFromTheLatestSnapshot) {
  {
    quarn_collect::realtime::ScreenLive live;
    // Only u2 gets a live state. u1 is left out of the snapshot to exercise the fall back to the
    // configured status.
    live.units["u2"].id = "u2";
    live.units["u2"].status = "fault";
    api.state->runtime->realtime.lock()->replace_snapshot("s1", live);
  }
  auto screens = halvane::project::load_all_screens(api.project.data_dir());
  ASSERT_TRUE(screens);
  const auto bindings = halvane::changes::device_status_bindings(*api.state->runtime, *screens);
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[0].current_status, "run") << "no state for u1: its configured status";
  EXPECT_EQ(bindings[1].current_status, "fault");
  // 17 characters reach just past the first key and its value, enough to show that `key` leads and
  // a key starting with "u" follows.
  EXPECT_EQ(halvane::changes::device_status_json(bindings[1]).substr(0, 17),
            R"({"key":"s1/u2","u)");
}

TEST_F(DeviceStatusApi, BindsTheNormalisedTagAndMapAndKeepsABackup) {
  api.start();
  // Three rules in one body: " 1 " is trimmed to "1", "RUN" and " Stop" become "run" and "stop",
  // and the entry whose key is empty is dropped, not refused.
  const auto reply =
      put("s1/u1", R"({"status_tag":" T1 ","status_map":{" 1 ":"RUN","0":" Stop","":"fault"}})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // "1" was sent before "0", yet the reply has "0" first: the map comes back sorted by key.
  EXPECT_NE(reply.body.find(R"("status_tag":"T1","status_map":{"0":"stop","1":"run"}})"),
            std::string::npos)
      << reply.body;
  const auto unit = stored_unit("u1");
  EXPECT_EQ(unit.status_tag, "T1");
  EXPECT_EQ(unit.status_map, (std::map<std::string, std::string>{{"0", "stop"}, {"1", "run"}}));
  const fs::path backups = api.project.project() / "screens" / "s1" / "backups";
  ASSERT_TRUE(fs::is_directory(backups));
  EXPECT_FALSE(fs::is_empty(backups));

  // No tag clears both, whatever map comes with it.
  ASSERT_EQ(put("s1/u1", R"({"status_tag":"  ","status_map":{"2":"offline"}})").status, 200u);
  // A tag of blanks counts as no tag and is stored as nullopt, not as an empty string.
  EXPECT_EQ(stored_unit("u1").status_tag, std::nullopt);
  EXPECT_TRUE(stored_unit("u1").status_map.empty());
}

TEST_F(DeviceStatusApi, RefusesInTheOrderOfItsChecks) {
  api.start();
  const std::string words = "run/stop/standby/fault/maint/changeover/offline";
  struct Row {
    const char* what;
    std::string path;
    std::string body;
    unsigned status;
    std::string error;  // "" when only the status matters
  };
  // The length limit counts characters, not bytes: 32 Chinese characters are 96 bytes in UTF-8 and
  // pass, while 11 Chinese and 22 letters are 55 bytes but 33 characters and fail. The "Nope" row
  // is wrong twice, in tag and screen, and its 400 shows that the tag is checked first. An omitted
  // map is fine, a null one is a 422.
  const std::vector<Row> rows = {
      {"33-character key", "s1/u1",
       R"({"status_tag":"T1","status_map":{")" + repeat("k", 33) + R"(":"run"}})", 400,
       "状态值「" + repeat("k", 33) + "」太长（最多 32 个字符）"},
      {"11 Chinese and 22 letters", "s1/u1",
       R"({"status_map":{")" + repeat("中", 11) + repeat("a", 22) + R"(":"run"}})", 400, ""},
      {"32 Chinese characters", "s1/u1",
       R"({"status_tag":"T1","status_map":{")" + repeat("中", 32) + R"(":"run"}})", 200, ""},
      {"not a status word", "s1/u1", R"({"status_map":{"1":"Paused"}})", 400,
       "状态值「1」对应的「paused」不是有效设备状态，可选：" + words},
      {"an empty word", "s1/u1", R"({"status_map":{"1":" "}})", 400,
       "状态值「1」对应的「」不是有效设备状态，可选：" + words},
      {"OFFLINE", "s1/u1", R"({"status_tag":"T1","status_map":{"1":"OFFLINE"}})", 200, ""},
      {"33 entries", "s1/u1", R"({"status_tag":"T1","status_map":)" + map_of(33) + "}", 400,
       "值映射最多 32 项"},
      {"32 entries", "s1/u1", R"({"status_tag":"T1","status_map":)" + map_of(32) + "}", 200, ""},
      {"10,000 entries", "s1/u1", R"({"status_map":)" + map_of(10'000) + "}", 400,
       "值映射最多 32 项"},
      {"unknown tag before the missing screen", "s9/u1", R"({"status_tag":"Nope"})", 400,
       "运行状态点「Nope」不在点表中，请先在点表页创建"},
      {"missing screen", "s9/u1", R"({})", 404, "找不到画面：s9"},
      {"missing unit", "s1/u9", R"({})", 404, "画面「s1」里找不到设备：u9"},
      {"an id that is no screen id", "..%2Fx/u1", R"({})", 404, "找不到画面：../x"},
      {"a null map", "s1/u1", R"({"status_map":null})", 422, ""},
      {"a number in the map", "s1/u1", R"({"status_map":{"1":2}})", 422, ""},
  };
  for (const Row& row : rows) {
    const auto reply = put(row.path, row.body);
    EXPECT_EQ(reply.status, row.status) << row.what << ": " << reply.body.substr(0, 300);
    if (!row.error.empty()) {
      // A 400 repeats its message in a `details` array, a 404 carries `error` alone.
      const bool with_details = row.status == 400;
      const std::string expected =
          R"({"error":")" + row.error + "\"" +
          (with_details ? R"(,"details":[")" + row.error + "\"]" : std::string()) + "}";
      EXPECT_EQ(reply.body, expected) << row.what;
    }
    // A reply that closes the connection leaves the client without one, so the next row needs a
    // new connection.
    if (reply.closes()) api.reconnect();
  }
  // The id `..%2Fx` decodes to `../x`, which would land beside the screens folder if it were
  // joined to a path.
  EXPECT_FALSE(fs::exists(api.project.project() / "x")) << "no file outside the screens";
  EXPECT_FALSE(fs::exists(api.project.data_dir() / "x"));
}

TEST_F(DeviceStatusApi, ThePassRunsWithoutTheProjectLock) {
  // Starts false, so the test also fails when the hook never runs.
  bool lock_free = false;
  // `try_lock` does not wait: an empty result means that the edit still holds the lock while the
  // pass runs. The hook is set before the server starts, so no pass can miss it.
  api.recorder->during_pass = [&] {
    auto taken = api.state->project_lock->try_lock();
    lock_free = taken.has_value();
  };
  api.start();
  ASSERT_EQ(put("s1/u1", R"({"status_tag":"T1"})").status, 200u);
  // Checked right after the reply, so at least one pass has run by the time the edit is answered.
  EXPECT_GE(api.recorder->passes(), 1u);
  EXPECT_TRUE(lock_free) << "another edit could take the lock during the pass";
}

}  // namespace
