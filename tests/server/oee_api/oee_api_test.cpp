// The equipment-statistics endpoints over loopback, on real project files and
// the real OEE engine: the dashboard's defaults, screens and key order, a
// damaged configuration file and a damaged segment row, the normalisation and
// checks of a saved configuration, and seeding.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/support/history_oee_fixture.hpp"
#include "core/async/async_semaphore.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvane_test::equipment_of;
using halvane_test::HistoryOeeApi;
using halvane_test::ProjectDir;
using halvane_test::ScreenBuilder;
using ordered = nlohmann::ordered_json;
using quarn_core::oee::EquipmentOeeConfig;
using quarn_core::oee::OeeProjectConfig;

// Sends requests to a server fixture over project files the test has just written, then compares
// status, reply and the bytes left on disk. The usual order is write_project(), any extra screens
// or tags, start(), then get() or send(); a file damaged after start() shows what a running server
// keeps. Replies are parsed into ordered_json, whose objects keep the order of the text and
// compare in that order, so an equality here checks key order as well as values.
std::vector<std::string> keys_of(const ordered& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// Every object's keys, at any depth, ascending by bytes.
void expect_byte_ordered(const ordered& v, const std::string& where = "$") {
  if (v.is_object()) {
    // The recursion carries a path such as $.screens[0] so that a failure names its object.
    // std::string compares as unsigned bytes, which puts a non-ASCII key after the ASCII ones.
    const auto keys = keys_of(v);
    EXPECT_TRUE(std::ranges::is_sorted(keys)) << where;
    for (const auto& [k, e] : v.items()) expect_byte_ordered(e, where + "." + k);
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i)
      expect_byte_ordered(v[i], fmt::format("{}[{}]", where, i));
  }
}

EquipmentOeeConfig disabled(EquipmentOeeConfig e) {
  e.enabled = false;
  return e;
}

// Call this before api.project.tags() when a test wants tags, since the later write replaces the
// empty table set here.
void write_project(HistoryOeeApi& api, const OeeProjectConfig& oee) {
  api.project.tags({});
  api.project.alarms({});
  api.project.history({});
  api.project.oee(oee);
}

// The keys go in as equipment_count, id, title, which is byte order. Another order would make the
// comparison with a reply fail even with equal values.
ordered screen_entry(std::uint64_t count, std::string id, std::string title) {
  ordered e = ordered::object();
  e["equipment_count"] = count;
  e["id"] = std::move(id);
  e["title"] = std::move(title);
  return e;
}

// ---- summary ----

TEST(OeeSummary, ParametersAndScreens) {
  HistoryOeeApi api;
  OeeProjectConfig oee;
  // Five equipments on four screens, of which s1 and s2 get a screen file below. The expected list
  // counts enabled entries: s1 has 2, s2 has 0 but stays because its screen exists, line2 has 1
  // and no file, so its title is the id with a suffix. line3 is disabled and has no file, so it
  // drops out.
  oee.equipments = {equipment_of("s1", "u1"), equipment_of("s1", "u2"),
                    disabled(equipment_of("s2", "u1")), equipment_of("line2", "u9"),
                    disabled(equipment_of("line3", "u1"))};
  write_project(api, oee);
  api.project.screen(ScreenBuilder("s1", "一号线").unit("u1", "泵一").unit("u2", "泵二"));
  api.project.screen(ScreenBuilder("s2", "二号线").unit("u1", "泵"));
  api.start();
  const ordered screens =
      ordered::array({screen_entry(2, "s1", "一号线"), screen_entry(0, "s2", "二号线"),
                   screen_entry(1, "line2", "line2 · 画面已删除")});
  struct Row {
    std::string query;
    std::string date, shift_id, shift_name, screen_id;
  };
  // Bad or blank parameters fall back to defaults: month 13 and an empty date both give
  // 2026-01-01, and shift_id=%20all%20 is trimmed to all. An unknown shift is not refused; x9 is
  // echoed as both id and name.
  const Row rows[] = {
      {"", "2026-01-01", "all", "全天汇总", "all"},
      {"?date=2024-13-01", "2026-01-01", "all", "全天汇总", "all"},
      {"?date=&shift_id=%20all%20&screen_id=", "2026-01-01", "all", "全天汇总", "all"},
      {"?date=2025-06-01&shift_id=day&screen_id=s1", "2025-06-01", "day", "白班", "s1"},
      {"?shift_id=x9", "2026-01-01", "x9", "x9", "all"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    const auto r = api.get("/api/oee/summary" + row.query);
    ASSERT_EQ(r.status, 200u) << r.body;
    const ordered body = HistoryOeeApi::body_of(r);
    EXPECT_EQ(keys_of(body),
              (std::vector<std::string>{"daily_trend", "date", "equipments", "overview",
                                        "read_only", "recent_segments", "screen_id", "screens",
                                        "shift_id", "shift_name", "shifts"}));
    expect_byte_ordered(body);
    EXPECT_EQ(body["date"], row.date);
    EXPECT_EQ(body["shift_id"], row.shift_id);
    EXPECT_EQ(body["shift_name"], row.shift_name);
    EXPECT_EQ(body["screen_id"], row.screen_id);
    EXPECT_EQ(body["screens"], screens) << "the same whatever the parameters";
    EXPECT_EQ(body["read_only"], true);
  }

  // Repeating a parameter is refused although both dates are valid, in contrast to an impossible
  // date, which falls back.
  const auto twice = api.get("/api/oee/summary?date=2025-06-01&date=2025-06-02");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_NE(twice.body.find("duplicate field `date`"), std::string::npos) << twice.body;
  EXPECT_EQ(api.get("/api/oee/summary").status, 200u);
}

TEST(OeeSummary, ADamagedSegmentRowIsLeftOut) {
  HistoryOeeApi api;
  write_project(api, {});
  {
    // The INSERT creates no table, so the fixture must already have set up the schema. The
    // connection is closed before the server starts.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(api.oee_db().c_str(), &db), SQLITE_OK);
    // Both rows span 60 s (1767225660000 - 1767225600000 = 60000 ms) on 2026-01-01, the day the
    // summary uses by default. They differ in that s1/u2 holds the text soon in start_ms, where a
    // number belongs.
    const char* sql =
        "INSERT INTO equipment_state_segments (equipment_id, screen_id, unit_id, device_name, "
        "status, start_ms, end_ms, duration_sec, shift_date, shift_id, shift_name) VALUES "
        "('s1/u1','s1','u1','泵','run',1767225600000,1767225660000,60,'2026-01-01','day','白班'),"
        "('s1/u2','s1','u2','泵','stop','soon',1767225660000,60,'2026-01-01','day','白班');";
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  api.start();
  const auto r = api.get("/api/oee/summary");
  ASSERT_EQ(r.status, 200u) << r.body;
  const ordered segments = HistoryOeeApi::body_of(r)["recent_segments"];
  // Checked with ASSERT because indexing a const json array past its end is undefined.
  ASSERT_EQ(segments.size(), 1u) << segments.dump();
  EXPECT_EQ(segments[0]["equipment_id"], "s1/u1");
}

// ---- a damaged oee.json ----

TEST(OeeConfig, ADamagedFileFailsTheEditorButNotTheDashboard) {
  HistoryOeeApi api;
  OeeProjectConfig good;
  good.equipments = {equipment_of("s1", "u1")};
  write_project(api, good);
  api.start();
  ASSERT_EQ(api.get("/api/oee/summary").status, 200u);  // the runtime keeps this one
  // Replaces the file under the running server, which has loaded the good one by now. raw()
  // returns the path, needed because the error message quotes it.
  const fs::path file = api.project.raw("project/oee.json", "{ broken");
  const std::string message = fmt::format("解析设备统计 JSON 失败：{}", file.string());

  const auto editor = api.get("/api/oee/config");
  EXPECT_EQ(editor.status, 500u);
  EXPECT_EQ(HistoryOeeApi::body_of(editor), ordered({{"error", message}}));

  const auto dashboard = api.get("/api/oee/summary");
  ASSERT_EQ(dashboard.status, 200u) << dashboard.body;
  const ordered body = HistoryOeeApi::body_of(dashboard);
  ASSERT_TRUE(body.contains("config_error"));
  const std::string error = body["config_error"];
  EXPECT_TRUE(error.starts_with(message + ": ")) << error << " — the parser's reason follows";
  EXPECT_EQ(keys_of(body).front(), "config_error");
  // The count of 1 must come from the configuration loaded earlier, as the broken file names no
  // equipment. s1 has no screen file, hence the suffixed title.
  EXPECT_EQ(body["screens"], ordered::array({screen_entry(1, "s1", "s1 · 画面已删除")}))
      << "the last good configuration";

  // Saving works although the file on disk cannot be parsed. The old bytes are kept: the save
  // leaves exactly one oee.json.bad-* file holding the broken text.
  const auto saved = api.send("PUT", "/api/oee/config", "{}");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(api.project.project()))
    if (entry.path().filename().string().starts_with("oee.json.bad-")) copies.push_back(entry);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(ProjectDir::bytes(copies[0]), "{ broken");
}

TEST(OeeConfig, ShowsTheConfigurationAndTheTags) {
  HistoryOeeApi api;
  OeeProjectConfig oee;
  oee.equipments = {equipment_of("s1", "u1")};
  write_project(api, oee);
  auto t = halvane_test::tag_named("T1");
  t.desc = "转速";
  t.unit = "rpm";
  api.project.tags({t});
  api.start();
  const auto r = api.get("/api/oee/config");
  ASSERT_EQ(r.status, 200u) << r.body;
  const ordered body = HistoryOeeApi::body_of(r);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"config", "tags", "read_only"}));
  EXPECT_EQ(keys_of(body["config"]),
            (std::vector<std::string>{"shifts", "equipments", "retention_days"}));
  EXPECT_EQ(
      keys_of(body["config"]["equipments"][0]),
      (std::vector<std::string>{"id", "screen_id", "unit_id", "device_name", "enabled", "run_tag",
                                "stop_tag", "alarm_tag", "output_tag", "reject_tag",
                                "ideal_cycle_sec", "planned_run_min", "planned_output"}));
  EXPECT_EQ(body["tags"].dump(), R"([{"name":"T1","desc":"转速","unit":"rpm"}])");
}

// ---- PUT /api/oee/config ----

TEST(OeeConfig, PutNormalisesBeforeItChecks) {
  // Both strings exceed their limits. The shift name is cut from 50 to 40 characters; the device
  // name has 100 characters of 3 UTF-8 bytes each and is cut to 80, or 240 bytes, so the limit
  // counts characters, not bytes.
  const std::string name50(50, 'S');
  std::string device100;
  for (int i = 0; i < 100; ++i) device100 += "机";
  HistoryOeeApi api;
  write_project(api, {});
  api.start();

  const std::string body = fmt::format(
      R"({{"shifts":[{{"id":" d1 ","name":"{}","start_time":" 08:00","end_time":"20:00 "}}],)"
      R"("equipments":[{{"id":"anything","screen_id":" s1 ","unit_id":"u1","device_name":"{}",)"
      R"("stop_tag":"  ","run_tag":" R "}}],"retention_days":30}})",
      name50, device100);
  const auto r = api.send("PUT", "/api/oee/config", body);
  ASSERT_EQ(r.status, 200u) << r.body;
  const ordered saved = HistoryOeeApi::body_of(r);
  const ordered& shift = saved["shifts"][0];
  EXPECT_EQ(shift["id"], "d1");
  EXPECT_EQ(shift["name"], name50.substr(0, 40));
  EXPECT_EQ(shift["start_time"], "08:00");
  EXPECT_EQ(shift["end_time"], "20:00");
  const ordered& e = saved["equipments"][0];
  // The id sent as anything is discarded and rebuilt from the trimmed screen_id and unit_id.
  EXPECT_EQ(e["id"], "s1/u1");
  EXPECT_EQ(e["screen_id"], "s1");
  EXPECT_EQ(e["device_name"], device100.substr(0, 80 * 3));
  EXPECT_EQ(e["run_tag"], "R");
  EXPECT_TRUE(e["stop_tag"].is_null());
  EXPECT_EQ(saved["retention_days"], 30);
  // The file holds what the reply shows.
  const auto view = HistoryOeeApi::body_of(api.get("/api/oee/config"));
  EXPECT_EQ(view["config"], saved);
}

TEST(OeeConfig, PutChecksAndTheirOutcome) {
  struct Row {
    const char* name;
    std::vector<std::string> tags;  // the tag table
    std::string body;
    unsigned status;
    std::string detail;  // among the details of a refusal, or the exact saved reply
  };
  // one and same differ in id and spacing, yet both trim to the key s1/u1. Without trimming before
  // the check they would pass as two equipments.
  const std::string one = R"({"screen_id":"s1","unit_id":"u1","device_name":"泵","id":"a"})";
  const std::string same = R"({"screen_id":" s1","unit_id":"u1 ","device_name":"泵","id":"b"})";
  const std::string tagged =
      R"({"equipments":[{"screen_id":"s1","unit_id":"u1","device_name":"泵","id":"a",)"
      R"("run_tag":"nope"}]})";
  // The tag check depends on the table: nope is refused when the table holds T1, but accepted when
  // it is empty. An empty detail on a 200 row means the reply is not compared. The default night
  // shift runs over midnight, 20:00 to 08:00.
  const Row rows[] = {
      {"two entries of one key",
       {},
       R"({"equipments":[)" + one + "," + same + "]}",
       400,
       "设备配置重复：s1/u1"},
      {"an empty body is the defaults",
       {},
       "{}",
       200,
       R"({"shifts":[{"id":"day","name":"白班","start_time":"08:00","end_time":"20:00"},)"
       R"({"id":"night","name":"夜班","start_time":"20:00","end_time":"08:00"}],)"
       R"("equipments":[],"retention_days":180})"},
      {"a signal tag not in the table", {"T1"}, tagged, 400, "nope"},
      {"any signal tag without a table", {}, tagged, 200, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HistoryOeeApi api;
    write_project(api, {});
    std::vector<quarn_core::tag_table::TagDef> tags;
    for (const auto& n : row.tags) tags.push_back(halvane_test::tag_named(n));
    api.project.tags(tags);
    const std::string before = ProjectDir::bytes(api.project.file("oee.json"));
    api.start();
    const auto r = api.send("PUT", "/api/oee/config", row.body);
    ASSERT_EQ(r.status, row.status) << r.body;
    const ordered body = HistoryOeeApi::body_of(r);
    if (row.status == 400) {
      // error repeats the first entry of details. The expected text is looked for in the whole
      // list, because it need not come first.
      EXPECT_EQ(body["error"], body["details"][0]);
      bool found = false;
      for (const auto& d : body["details"])
        found = found || d.get<std::string>().find(row.detail) != std::string::npos;
      EXPECT_TRUE(found) << r.body;
      EXPECT_EQ(ProjectDir::bytes(api.project.file("oee.json")), before) << "nothing saved";
    } else if (!row.detail.empty()) {
      EXPECT_EQ(r.body, row.detail);
    }
  }
}

TEST(OeeConfig, PutRefusesBadBodiesBeforeTheLock) {
  HistoryOeeApi api;
  write_project(api, {});
  const std::string before = ProjectDir::bytes(api.project.file("oee.json"));
  api.start();
  // held keeps the project lock until the test ends. A handler that waited for the lock before
  // checking the body could not answer these requests.
  auto held = api.state->project_lock->try_lock();
  ASSERT_TRUE(held) << "a refusal must not wait for the lock";
  // Malformed JSON gives 400. Text that parses but does not fit the configuration gives 422, and a
  // repeated key counts as the second kind.
  EXPECT_EQ(api.send("PUT", "/api/oee/config", "{oops").status, 400u);
  const auto typed = api.send("PUT", "/api/oee/config", R"({"retention_days":"long"})");
  EXPECT_EQ(typed.status, 422u);
  EXPECT_NE(typed.body.find("retention_days"), std::string::npos) << typed.body;
  const auto twice = api.send("PUT", "/api/oee/config", R"({"shifts":[],"shifts":[]})");
  EXPECT_EQ(twice.status, 422u) << twice.body;
  EXPECT_EQ(ProjectDir::bytes(api.project.file("oee.json")), before);
}

// ---- seed ----

TEST(OeeSeed, ASecondSeedAddsNothingAndWritesNothing) {
  HistoryOeeApi api;
  OeeProjectConfig oee;
  oee.equipments = {equipment_of("s1", "u1")};
  write_project(api, oee);
  // Three units, of which s1/u1 is configured already, so the first seed adds 2 and reports 3 in
  // total.
  api.project.screen(ScreenBuilder("s1").unit("u1", "泵一").unit("u2", "泵二"));
  api.project.screen(ScreenBuilder("s2").unit("u1", "泵"));
  api.start();

  const auto first = api.send("POST", "/api/oee/seed");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.body, R"({"added":2,"total":3})");
  const fs::path file = api.project.file("oee.json");
  const std::string bytes = ProjectDir::bytes(file);
  // Equal bytes alone would not show that nothing was written, so the write time is compared as
  // well. The 20 ms pause gives a second write room to get a later time.
  const auto written = fs::last_write_time(file);
  std::this_thread::sleep_for(20ms);

  const auto second = api.send("POST", "/api/oee/seed");
  EXPECT_EQ(second.body, R"({"added":0,"total":3})");
  EXPECT_EQ(ProjectDir::bytes(file), bytes);
  EXPECT_EQ(fs::last_write_time(file), written);
}

TEST(OeeSeed, UnreadableFilesFailWithTheStoreMessage) {
  HistoryOeeApi api;
  write_project(api, {});
  const fs::path file = api.project.raw("project/oee.json", "[1,");
  api.start();
  const auto r = api.send("POST", "/api/oee/seed");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(HistoryOeeApi::body_of(r),
            ordered({{"error", fmt::format("解析设备统计 JSON 失败：{}", file.string())}}));
  // A failed seed leaves the broken file as it is, unlike a save, which puts a new file in its
  // place.
  EXPECT_EQ(ProjectDir::bytes(file), "[1,");
}

}  // namespace
