// The history endpoints over loopback, on real project files and the real
// history engine: how queries resolve their names and range, the export, the
// group edits and their refusals, the settings view, the purge, the cross-site
// refusal and the project lock.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/record/read.hpp"
#include "server/support/history_oee_fixture.hpp"
#include "core/async/async_semaphore.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvane_test::every_second;
using halvane_test::group_named;
using halvane_test::HistoryOeeApi;
using halvane_test::ProjectDir;
using ordered = nlohmann::ordered_json;
using quarn_core::history::HistoryGroup;
using quarn_core::tag_table::TagDef;

// 24 × 60 × 60 × 1000 ms. A query without bounds covers this span up to now, and the purge tests
// use it to step the clock back by whole days.
constexpr std::int64_t kDayMs = 86'400'000;
// The three leading bytes are the UTF-8 byte order mark. They belong to the expected body, so an
// export without rows must equal this constant exactly.
constexpr std::string_view kCsvHead =
    "\xEF\xBB\xBF"
    "变量名,名称,时间,数值,单位,最小值,最大值,质量码,桶内样本数\n";

// ordered_json keeps the order of the text it parsed, so this list also checks the order of the
// keys in a reply.
std::vector<std::string> keys_of(const ordered& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// Names come back in reply order with repeats kept, since the query test expects a name asked for
// twice to appear twice.
std::vector<std::string> series_tags(const ordered& reply) {
  std::vector<std::string> tags;
  for (const auto& s : reply["series"]) tags.push_back(s["tag"].get<std::string>());
  return tags;
}

// Reads the file itself, not the API, to show what was really saved. Text that does not parse also
// gives an empty list, so tests about the exact file content compare its bytes instead.
std::vector<HistoryGroup> stored_groups(const HistoryOeeApi& api) {
  auto groups = quarn_core::record::from_text<std::vector<HistoryGroup>>(
      ProjectDir::bytes(api.project.file("history.json")));
  return groups ? *groups : std::vector<HistoryGroup>{};
}

TagDef tag_with(std::string name, std::string desc, std::string unit) {
  TagDef t = halvane_test::tag_named(std::move(name));
  t.desc = std::move(desc);
  t.unit = std::move(unit);
  return t;
}

// Every project file present, so no read seeds one in the middle of a test.
void write_project(HistoryOeeApi& api, const std::vector<TagDef>& tags,
                   const std::vector<HistoryGroup>& groups) {
  api.project.tags(tags);
  api.project.alarms({});
  api.project.history(groups);
  api.project.oee({});
}

// ---- query ----

TEST(HistoryQuery, NamesAndRangeResolve) {
  HistoryOeeApi api;
  // The groups are written out of id order. The default names follow the ids: g1 gives a and b, g2
  // adds just c because b is already there, and d from g3 is left out.
  write_project(
      api, {},
      {group_named("g2", {"b", "c"}), group_named("g1", {"a", "b"}), group_named("g3", {"d"})});
  api.start();
  // The expected bounds are exact numbers because the server is expected to read this same test
  // clock, not the system's.
  const std::int64_t now = api.clock.now_ms();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::string many = "n0";
  std::vector<std::string> first20 = {"n0"};
  // Builds n0 to n24, 25 names, of which the first 20, n0 to n19, are expected back.
  for (int i = 1; i < 25; ++i) {
    many += fmt::format(",n{}", i);
    if (i < 20) first20.push_back(fmt::format("n{}", i));
  }
  struct Row {
    std::string query;
    std::vector<std::string> tags;
    std::int64_t start, end;
  };
  const std::vector<std::string> first3 = {"a", "b", "c"};
  // Names that are all blank fall back to the default, while given names keep their repeats.
  // Reversed bounds are swapped: a start at now + 5000 with the default end of now becomes now to
  // now + 5000. The last row ends 5 above the smallest 64-bit value, where taking off a day would
  // overflow, so the start must stop at that minimum.
  const Row rows[] = {
      {"", first3, now - kDayMs, now},
      {"?tags=a,,b,a", {"a", "b", "a"}, now - kDayMs, now},
      {"?tags=,%20,,", first3, now - kDayMs, now},
      {"?tags=" + many, first20, now - kDayMs, now},
      {"?start_ms=2000&end_ms=1000", first3, 1000, 2000},
      {fmt::format("?start_ms={}", now + 5000), first3, now, now + 5000},
      {"?end_ms=-9223372036854775803", first3, kMin, kMin + 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    const auto r = api.get("/api/history/query" + row.query);
    ASSERT_EQ(r.status, 200u) << r.body;
    const ordered body = HistoryOeeApi::body_of(r);
    EXPECT_EQ(keys_of(body),
              (std::vector<std::string>{"start_ms", "end_ms", "series", "read_only"}));
    EXPECT_EQ(series_tags(body), row.tags);
    EXPECT_EQ(body["start_ms"].get<std::int64_t>(), row.start);
    EXPECT_EQ(body["end_ms"].get<std::int64_t>(), row.end);
    EXPECT_EQ(body["read_only"], true);
  }
}

TEST(HistoryQuery, WithoutGroupTagsThereIsNoSeries) {
  // Covers both ways to have no default names: no group at all, and a group that lists no tags.
  // The series must then be an empty array, not a missing key.
  for (const auto& groups : {std::vector<HistoryGroup>{}, std::vector{group_named("g1")}}) {
    HistoryOeeApi api;
    write_project(api, {}, groups);
    api.start();
    const auto r = api.get("/api/history/query");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(HistoryOeeApi::body_of(r)["series"], ordered::array());
  }
}

TEST(HistoryQuery, LabelsUnitsAndLimitsComeFromTheTagTable) {
  HistoryOeeApi api;
  TagDef a = tag_with("a", "进口温度", "℃");
  a.lo = 1.0;
  a.hi = 9.0;
  write_project(api, {a}, {});
  // zz is recorded but is not in the tag table, so its samples must still be found without any
  // description to go with them.
  api.record({every_second("rec", {"a", "zz"})}, {{"a", halvane_test::good_value("a", 3.5)},
                                                  {"zz", halvane_test::good_value("zz", 1)}});
  api.start();
  // zz is asked for first, so index 0 below also shows that the series follow the order of the
  // request and not that of the names.
  const auto r = api.get("/api/history/query?tags=zz,a");
  ASSERT_EQ(r.status, 200u) << r.body;
  const ordered body = HistoryOeeApi::body_of(r);
  ASSERT_EQ(body["series"].size(), 2u);
  const ordered& unknown = body["series"][0];
  // The full key list shows that lo and hi are absent for a tag without limits, not present as
  // null.
  EXPECT_EQ(keys_of(unknown), (std::vector<std::string>{"tag", "label", "unit", "raw_count",
                                                        "downsampled", "points", "stats"}));
  EXPECT_EQ(unknown["label"], "zz");
  EXPECT_EQ(unknown["unit"], "");
  EXPECT_EQ(unknown["raw_count"], 1);
  const ordered& known = body["series"][1];
  EXPECT_EQ(known["label"], "进口温度");
  EXPECT_EQ(known["unit"], "℃");
  EXPECT_EQ(known["lo"], 1.0);
  EXPECT_EQ(known["hi"], 9.0);
  ASSERT_EQ(known["points"].size(), 1u);
  EXPECT_EQ(known["points"][0]["value"], 3.5);
}

// 2100 samples one second apart fill every bucket, so the point count is the
// bound the request ends up with.
TEST(HistoryQuery, PointBoundsOfTheQueryAndTheExport) {
  HistoryOeeApi api;
  write_project(api, {}, {});
  // Taken before recording, so it is the time of the first sample. The last of 2100 samples lies
  // 2099 steps of 1000 ms later, at first + 2'099'000, and the raw count of 2100 further down
  // needs both ends to be included.
  const std::int64_t first = api.clock.now_ms();
  api.record_every_second("p", 2100);
  const std::string range = fmt::format("tags=p&start_ms={}&end_ms={}", first, first + 2'099'000);
  api.start();
  struct Row {
    std::string_view path;
    std::string max_points;  // empty: the default
    std::size_t points;
  };
  // Too small a request is raised to a floor that differs by path, 30 for the query and 100 for
  // the export. 5000 is cut to 2000 for both, and leaving the parameter out gives 600.
  const Row rows[] = {
      {"query", "10", 30},      {"export", "10", 100}, {"query", "5000", 2000},
      {"export", "5000", 2000}, {"query", "", 600},    {"export", "", 600},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} {}", row.path, row.max_points));
    std::string target = fmt::format("/api/history/{}?{}", row.path, range);
    if (!row.max_points.empty()) target += "&max_points=" + row.max_points;
    const auto r = api.get(target);
    ASSERT_EQ(r.status, 200u) << r.body.substr(0, 300);
    if (row.path == "query") {
      // The series is copied out, so it does not depend on the parsed reply living beyond this
      // statement.
      const ordered s = HistoryOeeApi::body_of(r)["series"][0];
      EXPECT_EQ(s["raw_count"], 2100);
      EXPECT_EQ(s["downsampled"], true);
      EXPECT_EQ(s["points"].size(), row.points);
    } else {
      // count gives a signed number, so the cast matches it to the size_t that it is compared
      // with.
      const auto lines = static_cast<std::size_t>(std::ranges::count(r.body, '\n'));
      EXPECT_EQ(lines, row.points + 1) << "the header, then one line per point";
    }
  }
}

// ---- export ----

TEST(HistoryExport, DownloadHeadersAndBody) {
  HistoryOeeApi api;
  write_project(api, {tag_with("t", "温度", "℃")}, {group_named("g1", {"t"})});
  api.record_every_second("t", 3);
  api.start();
  // Neither names nor a range are given: the name comes from group g1 and the range is the default
  // day, which holds the three samples.
  const auto r = api.get("/api/history/export");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.header("Content-Disposition"), R"(attachment; filename="quarn-history.csv")");
  ASSERT_TRUE(r.body.starts_with(kCsvHead)) << r.body;
  // One header line and three samples, each ended by a newline.
  EXPECT_EQ(std::ranges::count(r.body, '\n'), 4);
  EXPECT_NE(r.body.find("t,温度,"), std::string::npos) << r.body;
}

TEST(HistoryExport, NoNamesGiveTheHeaderOnly) {
  HistoryOeeApi api;
  write_project(api, {}, {group_named("g1")});
  api.start();
  const auto r = api.get("/api/history/export");
  ASSERT_EQ(r.status, 200u);
  // The whole body is compared, so a stray blank line after the header would fail too.
  EXPECT_EQ(r.body, kCsvHead);
}

// ---- group edits ----

TEST(HistoryGroups, CreateNormalisesTheBody) {
  HistoryOeeApi api;
  write_project(api, {}, {group_named("g0")});
  api.start();
  const std::string long_name(100, 'N');
  struct Row {
    std::string body;
    unsigned status;
    std::string id;  // of the reply
    std::string name;
    std::vector<std::string> tags;
  };
  const Row rows[] = {
      {R"({"id":" g1 ","name":"一"})", 201, "g1", "一", {}},
      {R"({"id":"\u3000g1","name":"二"})", 409, "", "", {}},
      {R"({"id":"  ","name":"Line A"})", 201, "grp_linea", "Line A", {}},
      {R"({"id":"g2","name":" )" + long_name + R"( "})", 201, "g2", long_name.substr(0, 80), {}},
      {R"({"id":"g3","name":"三","tags":[" b","a","b",""]})", 201, "g3", "三", {"a", "b"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    const auto r = api.send("POST", "/api/history/groups", row.body);
    ASSERT_EQ(r.status, row.status) << r.body;
    const ordered body = HistoryOeeApi::body_of(r);
    if (row.status == 409) {
      EXPECT_EQ(r.body, R"({"error":"归档组 ID「g1」已存在"})");
      continue;
    }
    EXPECT_EQ(body["id"], row.id);
    EXPECT_EQ(body["name"], row.name);
    EXPECT_EQ(body["tags"], ordered(row.tags));
    EXPECT_EQ(keys_of(body).front(), "id");
  }
  // The file is expected in id order, not in order of creation: grp_linea was created before g2
  // but sorts after g3. The refused row must have left no entry.
  std::vector<std::string> ids;
  for (const HistoryGroup& g : stored_groups(api)) ids.push_back(g.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"g0", "g1", "g2", "g3", "grp_linea"}));
}

TEST(HistoryGroups, ChecksRefuseWithEveryMessage) {
  HistoryOeeApi api;
  // The table needs a tag for the name check to matter: in the test above, with an empty table,
  // tags a and b are accepted.
  write_project(api, {halvane_test::tag_named("T1")}, {});
  api.start();
  const auto r = api.send("POST", "/api/history/groups",
                          R"({"id":"g1","name":"一","interval_sec":0,"tags":["T1","nope"]})");
  ASSERT_EQ(r.status, 400u);
  // Both faults of the body are listed in details, and error repeats the first of them.
  EXPECT_EQ(r.body, R"({"error":"定时记录间隔需在 1 秒至 86400 秒之间","details":)"
                    R"(["定时记录间隔需在 1 秒至 86400 秒之间","归档变量「nope」不在点表中"]})");
  EXPECT_TRUE(stored_groups(api).empty());
}

TEST(HistoryGroups, UpdateAndDeleteByThePathId) {
  HistoryOeeApi api;
  write_project(api, {}, {group_named("x"), group_named("z")});
  api.start();

  // The id in the path wins over the one in the body, so the group stays x and takes just the new
  // name. The count of two below shows that no group y was added beside it.
  const auto moved = api.send("PUT", "/api/history/groups/x", R"({"id":"y","name":"新"})");
  ASSERT_EQ(moved.status, 200u) << moved.body;
  EXPECT_EQ(HistoryOeeApi::body_of(moved)["id"], "x");
  auto stored = stored_groups(api);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, "x");
  EXPECT_EQ(stored[0].name, "新");

  // The checks come before the lookup.
  EXPECT_EQ(
      api.send("PUT", "/api/history/groups/nope", R"({"id":"nope","name":"n","retention_days":0})")
          .status,
      400u);
  // The same path with an acceptable body gives 404, so the 400 above came from the retention of 0
  // days.
  const auto missing = api.send("PUT", "/api/history/groups/nope", R"({"id":"nope","name":"n"})");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"找不到归档组：nope"})");
  EXPECT_EQ(api.send("DELETE", "/api/history/groups/nope").status, 404u);

  // The reply to a delete is the removed group, and its name shows that the earlier update was
  // kept.
  const auto first = api.send("DELETE", "/api/history/groups/x");
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(HistoryOeeApi::body_of(first)["name"], "新");
  ASSERT_EQ(api.send("DELETE", "/api/history/groups/z").status, 200u);
  // Removing the last group leaves a file with an empty list; the file itself is not deleted.
  EXPECT_EQ(ProjectDir::bytes(api.project.file("history.json")), "[]\n");
  // The empty file stands: nothing is seeded again.
  const auto view = api.get("/api/history/config");
  EXPECT_EQ(HistoryOeeApi::body_of(view)["groups"], ordered::array());
  EXPECT_EQ(ProjectDir::bytes(api.project.file("history.json")), "[]\n");
}

TEST(HistoryGroups, BadRequestsAreRefusedBeforeTheHandler) {
  HistoryOeeApi api;
  write_project(api, {}, {group_named("g1")});
  const std::string before = ProjectDir::bytes(api.project.file("history.json"));
  api.start();
  struct Row {
    std::string target;
    std::string body;
    unsigned status;
    std::string_view names;  // in the reply
  };
  const std::string head = R"({"id":"b","name":")";
  // Pads the name so that the body is 2 MiB plus one byte: head has 18 bytes and the closing quote
  // and brace 2, so 2,097,153 − 20 = 2,097,133 letters are added.
  const std::string big = head + std::string(2 * 1024 * 1024 + 1 - head.size() - 2, 'a') + R"("})";
  ASSERT_EQ(big.size(), 2u * 1024 * 1024 + 1);
  const Row rows[] = {
      {"/api/history/groups", "{not json", 400, ""},
      {"/api/history/groups", R"({"id":"g9","name":"n","interval_sec":"x"})", 422, "interval_sec"},
      {"/api/history/groups", R"({"id":"g9"})", 422, "name"},
      {"/api/history/groups", big, 413, ""},
      {"/api/history/query?start_ms=abc", "", 400, "start_ms"},
      {"/api/history/query?max_points=-1", "", 400, "max_points"},
      {"/api/history/export?tags=a&tags=b", "", 400, "tags"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target + " " + row.body.substr(0, 60));
    // A row without a body is sent as a GET, the others as a POST.
    const auto r = row.body.empty() ? api.get(row.target) : api.send("POST", row.target, row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    // An empty expected name is found at position 0 of any text, so those rows check the status
    // alone.
    EXPECT_NE(r.body.find(row.names), std::string::npos) << r.body;
    // A refusal may end the connection, as its reply then says. Without a new one the follow-up
    // request could not be answered, although the server is well.
    if (r.closes()) api.reconnect();
    EXPECT_EQ(api.get("/api/history/config").status, 200u) << "the next request is answered";
  }
  // Has to come before the deep body below, which is accepted and does change the file.
  EXPECT_EQ(ProjectDir::bytes(api.project.file("history.json")), before);

  // Two hundred thousand nested arrays under an unknown key, about 400 KB and so well below the
  // oversized body. A parser that recursed once per bracket could run out of stack; here the key
  // must be skipped and the group created.
  constexpr std::size_t kDepth = 200'000;
  const std::string deep = R"({"id":"deep","name":"d","extra":)" + std::string(kDepth, '[') +
                           std::string(kDepth, ']') + "}";
  EXPECT_EQ(api.send("POST", "/api/history/groups", deep).status, 201u);
}

TEST(HistoryGroups, ABrokenFileIsNeverReplaced) {
  HistoryOeeApi api;
  write_project(api, {}, {});
  // Replaces the file just written with text that ends in the middle of an object. The other
  // project files stay valid, so the errors below can come from this one alone.
  const fs::path file = api.project.raw("project/history.json", "[{");
  api.start();
  const ordered message = {{"error", fmt::format("解析历史归档 JSON 失败：{}", file.string())}};
  for (const auto& [method, target] :
       {std::pair{"POST", "/api/history/groups"}, std::pair{"PUT", "/api/history/groups/g1"},
        std::pair{"DELETE", "/api/history/groups/g1"}}) {
    SCOPED_TRACE(target);
    // method is a char pointer, and comparing it with a literal directly would compare addresses;
    // the string_view compares the text. The delete goes out without a body.
    const auto r = api.send(
        method, target, std::string_view(method) == "DELETE" ? "" : R"({"id":"g1","name":"n"})");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(HistoryOeeApi::body_of(r), message);
  }
  const auto view = api.get("/api/history/config");
  EXPECT_EQ(view.status, 500u);
  EXPECT_EQ(HistoryOeeApi::body_of(view), message);
  // Five requests have met the broken file by now or fewer, and its bytes must be as they were, so
  // that a user can still repair it by hand.
  EXPECT_EQ(ProjectDir::bytes(file), "[{");
}

// ---- settings view and purge ----

TEST(HistoryConfig, ShowsGroupsStorageAndTags) {
  HistoryOeeApi api;
  TagDef text = halvane_test::tag_named("s");
  // A text tag, so that the list of tags below has one entry with is_numeric false.
  text.data_type = quarn_core::tag_table::DataType::string;
  HistoryGroup off = group_named("g2", {"t"});
  off.enabled = false;
  off.retention_days = 400;
  HistoryGroup on = group_named("g1", {"t"});
  on.retention_days = 30;
  // Groups and tags are both written in reverse order and expected back sorted, g1 before g2 and s
  // before t. The disabled group keeps 400 days, yet the view must report the 30 of the enabled
  // one.
  write_project(api, {tag_with("t", "温度", "℃"), text}, {off, on});
  api.record_every_second("t", 3);
  api.start();

  const auto r = api.get("/api/history/config");
  ASSERT_EQ(r.status, 200u) << r.body;
  const ordered body = HistoryOeeApi::body_of(r);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"groups", "storage", "tags", "read_only"}));
  ASSERT_EQ(body["groups"].size(), 2u);
  EXPECT_EQ(body["groups"][0]["id"], "g1");
  // Comparing the dumped text checks the order and form of the keys as well. The file size is not
  // known beforehand, so it is taken from the reply itself and checked on its own just below to be
  // above zero.
  EXPECT_EQ(body["storage"].dump(),
            R"({"day_files":1,"total_bytes":)" + body["storage"]["total_bytes"].dump() +
                R"(,"total_rows":3,"earliest_day":"2026-01-01","latest_day":"2026-01-01",)"
                R"("retention_days":30})");
  EXPECT_GT(body["storage"]["total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(body["tags"].dump(),
            R"([{"name":"s","desc":"","unit":"","group":"默认分组","is_numeric":false},)"
            R"({"name":"t","desc":"温度","unit":"℃","group":"默认分组","is_numeric":true}])");
}

TEST(HistoryPurge, RemovesWhatTheEnabledGroupsNoLongerKeep) {
  HistoryOeeApi api;
  const std::int64_t now = api.clock.now_ms();
  // Recorded with a long retention, so recording itself purges nothing.
  HistoryGroup keep_all = every_second("rec", {"t"});
  keep_all.retention_days = 3650;
  // Oldest day first, which leaves the clock at the present after the last round. The result is
  // three day files, 100, 50 and 0 days old.
  for (const std::int64_t days_ago : {100, 50, 0}) {
    api.clock.set_ms(now - days_ago * kDayMs);
    api.record({keep_all}, {{"t", halvane_test::good_value("t", 1)}});
  }
  api.clock.set_ms(now);
  // Were this disabled group counted, its 10 days would remove two files. The default of 90 days
  // removes just the one that is 100 days old.
  HistoryGroup off = group_named("g1", {"t"});
  off.enabled = false;
  off.retention_days = 10;
  write_project(api, {}, {off});
  api.start();

  // The purge takes nothing from its body, and one with an unknown key must not be refused.
  const auto all_off = api.send("POST", "/api/history/purge", "{\"ignored\":1}");
  ASSERT_EQ(all_off.status, 200u) << all_off.body;
  ordered body = HistoryOeeApi::body_of(all_off);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"removed_days", "storage"}));
  EXPECT_EQ(body["removed_days"], 1) << "90 days kept without an enabled group";
  EXPECT_EQ(body["storage"]["day_files"], 2);
  EXPECT_EQ(body["storage"]["retention_days"], 90);

  HistoryGroup on = group_named("g2", {"t"});
  on.retention_days = 30;
  // The group file changes while the server is running, and the next purge must already use it.
  // With 30 days the file that is 50 days old goes and today's stays.
  api.project.history({off, on});
  body = HistoryOeeApi::body_of(api.send("POST", "/api/history/purge"));
  EXPECT_EQ(body["removed_days"], 1);
  EXPECT_EQ(body["storage"]["day_files"], 1);
  EXPECT_EQ(body["storage"]["retention_days"], 30);
  EXPECT_EQ(body["storage"]["earliest_day"], "2026-01-01");
}

// The route purges by the same retention the recording's hourly purge keeps,
// clamped as it is, and reports that retention.
TEST(HistoryPurge, TheRouteAndTheHourlyPurgeKeepTheSameDays) {
  struct Row {
    const char* what;
    std::vector<std::uint32_t> retentions;  // of enabled groups
    std::uint32_t in_force;
  };
  // The list of cases covers the default, the largest of several values, and both ends of the
  // clamp: 5000 comes down to 3650 and 0 goes up to 1.
  const std::vector<Row> rows = {
      {"no group enabled", {}, 90},
      {"the largest enabled", {3, 30}, 30},
      {"above the limit", {5000}, 3650},
      {"zero keeps one day", {0}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<HistoryGroup> groups;
    for (std::uint32_t days : row.retentions) {
      HistoryGroup g = group_named("g" + std::to_string(groups.size()), {"t"});
      g.retention_days = days;
      groups.push_back(g);
    }
    // Both folders hold day files of today, 2, 60 and 3700 days ago; today is
    // recorded first, so the recording purges nothing meanwhile.
    HistoryOeeApi by_route;
    HistoryOeeApi hourly;
    const std::int64_t now = by_route.clock.now_ms();
    HistoryGroup recorder = every_second("rec", {"t"});
    recorder.retention_days = 3650;
    // Both folders are filled by the same steps with the same times, so a difference at the end
    // can come only from the two purges.
    for (HistoryOeeApi* api : {&by_route, &hourly}) {
      for (const std::int64_t days_ago : {0, 2, 60, 3700}) {
        api->clock.set_ms(now - days_ago * kDayMs);
        api->record({recorder}, {{"t", halvane_test::good_value("t", 1)}});
      }
      // Moves both clocks on by 7'200'000 ms. That makes the hourly purge due on one side, and the
      // route on the other side counts its days back from the same moment.
      api->clock.set_ms(now + 2 * 3'600'000);
    }
    write_project(by_route, {}, groups);
    by_route.start();
    const auto purged = by_route.send("POST", "/api/history/purge");
    ASSERT_EQ(purged.status, 200u) << purged.body;
    // The reply must name the clamped retention that was applied, not the number stored in the
    // group.
    EXPECT_EQ(HistoryOeeApi::body_of(purged)["storage"]["retention_days"], row.in_force);
    EXPECT_EQ(HistoryOeeApi::body_of(by_route.get("/api/history/config"))["storage"]
                                    ["retention_days"],
              row.in_force);

    // Two hours on, the next recording runs its hourly purge over the groups.
    hourly.record(groups, {});
    // Names ending in -wal and -shm are SQLite's side files. Whether they exist depends on open
    // connections and not on the days kept, so they are left out. Directory order is unspecified,
    // hence the sort.
    const auto day_files = [](const std::filesystem::path& dir) {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (!name.ends_with("-wal") && !name.ends_with("-shm")) names.push_back(std::move(name));
      }
      std::ranges::sort(names);
      return names;
    };
    const std::vector<std::string> left = day_files(by_route.history_dir());
    // With 30 days in force both sides lose the files that are 60 and 3700 days old; with 3650
    // they lose just the oldest.
    EXPECT_EQ(left, day_files(hourly.history_dir()));
    EXPECT_LT(left.size(), 4u) << "the oldest day goes whatever the retention";
  }
}

// ---- the safety guards and the lock ----

TEST(HistoryEdits, CrossSiteRequestsChangeNothing) {
  HistoryOeeApi api;
  write_project(api, {}, {group_named("g1")});
  // Gives the seed request a unit to add, so that oee.json would visibly change if a refused
  // request got through.
  api.project.screen(halvane_test::ScreenBuilder("s1").unit("u1", "泵"));
  api.start();
  const std::string history = ProjectDir::bytes(api.project.file("history.json"));
  const std::string oee = ProjectDir::bytes(api.project.file("oee.json"));
  const std::pair<std::string_view, std::string_view> requests[] = {
      {"POST", "/api/history/purge"},
      {"POST", "/api/oee/seed"},
      {"DELETE", "/api/history/groups/g1"},
  };
  for (const auto& [method, target] : requests) {
    SCOPED_TRACE(target);
    // The foreign Origin header is what marks the request as cross-site. Both files are compared
    // after each request, so the one that let a change through is named by the trace.
    const auto r = api.send(method, target, {}, {{"Origin", "http://evil.example"}});
    EXPECT_EQ(r.status, 403u) << r.body;
    EXPECT_EQ(ProjectDir::bytes(api.project.file("history.json")), history);
    EXPECT_EQ(ProjectDir::bytes(api.project.file("oee.json")), oee);
  }
  // The same requests without that header succeed, which shows that the refusals above were due to
  // the origin and not to the requests themselves.
  for (const auto& [method, target] : requests) {
    SCOPED_TRACE(target);
    EXPECT_EQ(api.send(method, target).status, 200u);
  }
  EXPECT_TRUE(stored_groups(api).empty());
  EXPECT_NE(ProjectDir::bytes(api.project.file("oee.json")), oee) << "the seed added s1/u1";
}

TEST(HistoryEdits, ACreateAndAPurgeWaitForTheProjectLock) {
  HistoryOeeApi api;
  write_project(api, {}, {});
  api.start();
  // The test takes the project lock itself, so that both requests have to queue behind it.
  auto held = api.state->project_lock->try_lock();
  ASSERT_TRUE(held);
  // Polls for up to 500 × 10 ms, five seconds, until n requests are queued, then demands exactly
  // that number.
  const auto wait_for_queue = [&](std::size_t n) {
    for (int i = 0; i < 500 && api.state->project_lock->waiting() < n; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(api.state->project_lock->waiting(), n);
  };
  // The requests are written by hand because request() waits for the reply, and none can come
  // while the lock is held. Content-Length counts bytes, which size() gives for the UTF-8 text
  // too.
  const auto raw = [&](std::string_view target, std::string_view body) {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        target, api.port(), body.size(), body);
  };
  halvane_test::TestClient first(api.port());
  // A second connection is needed, since the first is still waiting for its own reply.
  halvane_test::TestClient second(api.port());
  first.write(raw("/api/history/groups", R"({"id":"g1","name":"一","retention_days":5})"));
  // The purge is not sent until the create is known to be queued; otherwise the order of the two
  // would be left to chance.
  wait_for_queue(1);
  second.write(raw("/api/history/purge", ""));
  wait_for_queue(2);
  // With both requests waiting the file must still be the empty list, so the create has saved
  // nothing before getting the lock.
  EXPECT_EQ(ProjectDir::bytes(api.project.file("history.json")), "[]\n");
  // Lets the queue move. Reading a reply any earlier would block, as the test itself holds what
  // the server is waiting for.
  held.reset();

  EXPECT_EQ(first.read_reply().status, 201u);
  // The order shows in the retention: after the create it is the new group's 5 days, while a purge
  // that ran first would have found no enabled group and reported 90.
  const auto purged = second.read_reply();
  ASSERT_EQ(purged.status, 200u) << purged.body;
  // The purge ran after the create had saved its group.
  EXPECT_EQ(HistoryOeeApi::body_of(purged)["storage"]["retention_days"], 5);
}

}  // namespace
