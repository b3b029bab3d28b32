// POST, PUT and DELETE /api/channels over the real router on loopback: what
// an edit puts in force and in project/collect.json, what it refuses without
// changing either, the sorted key order of its replies, and that concurrent
// edits do not lose each other.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plugins/host/plugin_host.hpp"
#include "server/support/router_harness.hpp"
#include "server/routes/app_router.hpp"
#include "server/app_state.hpp"
#include "server/project/project_files.hpp"
#include "support/app/make_app_state.hpp"
#include "support/project_dir.hpp"
#include "support/temp_dir.hpp"
#include "support/plugins/plugin_folders.hpp"
#include "server/support/request_headers.hpp"

namespace {

namespace fs = std::filesystem;
using halvane_test::HttpReply;
using nlohmann::json;
using ordered = nlohmann::ordered_json;
using quarn_core::channel::ProtocolParamSpec;
using quarn_plugins::host::DriverSpec;
using quarn_plugins::host::InstalledPlugin;
using quarn_plugins::host::PluginHost;

using Headers = std::vector<std::pair<std::string, std::string>>;
using halvane_test::kJson;

// Two simulator channels, "aa" and "bb".
constexpr const char* kAB =
    R"({"channels":[{"id":"aa","name":"甲","kind":"sim"},{"id":"bb","name":"乙","kind":"sim"}]})";

// One server over its own data directory, with a plugin host that knows
// "modbus" (modbus_tcp, a required `host`).
struct Served {
  // Without settings nothing is saved, which leaves the implicit simulator and no settings file.
  explicit Served(const char* settings = nullptr) {
    DriverSpec spec;
    spec.protocol = "modbus_tcp";
    spec.probe = "probe";
    spec.read = "read";
    spec.protocol_meta.protocol = "modbus_tcp";
    ProtocolParamSpec host;
    host.key = "host";
    host.label = "主机";
    // Gives the validation something to miss: a channel of this plugin without `host` is refused
    // with a message that quotes the label 主机 and the key.
    host.required = true;
    spec.protocol_meta.conn_params = {host};
    // The nullopt setting still counts as enabled. The row below that uses this plugin is refused
    // for its protocol and parameter, not as a missing plugin.
    plugins->records().install(
        InstalledPlugin{"modbus", "Modbus", std::nullopt, InstalledPlugin::Manifest{spec}});
    // Done before the server starts, so the first request already sees the plugin.
    state->plugins = plugins;
    server = std::make_unique<halvane_test::TestServer>(halvane::routes::app_service(state));
    client = std::make_unique<halvane_test::TestClient>(server->port());
    if (settings != nullptr) {
      // The starting settings go through the API, not straight to disk, so the file and the
      // settings in force agree from the start.
      const HttpReply r = send("PUT", "/api/datasource", settings);
      // EXPECT, because a fatal assertion cannot be used in a constructor.
      EXPECT_EQ(r.status, 200u) << r.body;
    }
  }

  // Sends the JSON headers unless told otherwise, also for GET and DELETE, which go out with an
  // empty body.
  HttpReply send(std::string_view method, std::string_view target, std::string_view body = {},
                 const Headers& headers = kJson) {
    return client->request(method, target, headers, body);
  }
  [[nodiscard]] fs::path file() const { return dir.data_dir() / "project" / "collect.json"; }
  [[nodiscard]] std::string file_bytes() const { return halvane_test::ProjectDir::bytes(file()); }
  // "id:name,…" of the channels in force, as GET /api/channels shows them.
  std::string in_force() {
    // Asks over HTTP instead of reading the state, so the comparison covers what a client would
    // see after the edit.
    const HttpReply r = send("GET", "/api/channels");
    EXPECT_EQ(r.status, 200u) << r.body;
    return shown(json::parse(r.body)["channels"]);
  }
  // Static and independent of the source, so the same form serves the reply, the file and a later
  // GET. The channels of kAB give "aa:甲,bb:乙"; the order is part of the comparison.
  static std::string shown(const json& channels) {
    std::string out;
    for (const auto& c : channels)
      out += (out.empty() ? "" : ",") + c["id"].get<std::string>() + ":" +
             c["name"].get<std::string>();
    return out;
  }

  // The members below depend on those above: the state is built from the directory and the server
  // from the state. Destruction runs the other way, so the directory goes last.
  halvane_test::TempDir dir;
  std::shared_ptr<PluginHost> plugins = halvane_test::temp_host();
  std::shared_ptr<halvane::AppState> state = halvane_test::make_app_state(dir);
  std::unique_ptr<halvane_test::TestServer> server;
  std::unique_ptr<halvane_test::TestClient> client;
};

// A refusal carries this text twice, once in `details` and once as `error`, so the rows below
// build their bodies from it.
const std::string kPumpMessage =
    "通道 ID「Pump」无效：需以小写字母开头，仅含小写字母/数字/下划线/短横线（2–48 字符）";

// Each row starts from `before` in force and on disk (none: the implicit
// simulator, no file). A saved channel shows in the reply, in the file and
// in a later GET alike; a refusal changes neither the file nor the settings.
TEST(ChannelEdit, UpsertInsertsOrReplacesByIdOrChangesNothing) {
  // For a PUT the path names the channel and the id in the body is ignored: body id "bb" sent to
  // /aa renames aa and leaves bb alone. The body must still have an id, or the answer is 422. An
  // id already present keeps its position; a new one goes to the end.
  const struct {
    const char* name;
    const char* before;
    const char* method;
    const char* target;
    std::string body;
    unsigned status;
    std::string want;  // shown() of a 200's channels; the body (or its start) otherwise
  } rows[] = {
      {"create with a taken id replaces in place", kAB, "POST", "/api/channels",
       R"({"id":"aa","name":"新甲"})", 200, "aa:新甲,bb:乙"},
      {"create with a new id appends", kAB, "POST", "/api/channels", R"({"id":"cc"})", 200,
       "aa:甲,bb:乙,cc:cc"},
      {"update saves under the path id", kAB, "PUT", "/api/channels/aa",
       R"({"id":"bb","name":"改"})", 200, "aa:改,bb:乙"},
      {"update of an unknown id appends", kAB, "PUT", "/api/channels/cc", R"({"id":"zz"})", 200,
       "aa:甲,bb:乙,cc:cc"},
      {"first channel makes the implicit simulator explicit", nullptr, "POST", "/api/channels",
       R"({"id":"line_a"})", 200, "default_sim:默认内置仿真,line_a:line_a"},
      {"id trimmed and name defaulted", kAB, "POST", "/api/channels", R"({"id":" cc ","name":" "})",
       200, "aa:甲,bb:乙,cc:cc"},
      {"create without id", kAB, "POST", "/api/channels", R"({"name":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `id`"},
      {"update without id", kAB, "PUT", "/api/channels/aa", R"({"name":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `id`"},
      {"invalid id", kAB, "POST", "/api/channels", R"({"id":"Pump"})", 400,
       R"({"details":[")" + kPumpMessage + R"("],"error":")" + kPumpMessage + R"("})"},
      {"invalid path id on update", kAB, "PUT", "/api/channels/Pump", R"({"id":"aa"})", 400,
       R"({"details":[")" + kPumpMessage + R"("],"error":")" + kPumpMessage + R"("})"},
      {"missing plugin", kAB, "POST", "/api/channels",
       R"({"id":"plc1","kind":"plugin_driver","plugin_id":"s7"})", 400,
       R"({"details":["找不到已启用的采集驱动插件「s7」，请先在「插件」页安装并启用该驱动插件"],)"
       R"("error":"找不到已启用的采集驱动插件「s7」，请先在「插件」页安装并启用该驱动插件"})"},
      {"every message, the first as error", kAB, "POST", "/api/channels",
       R"({"id":"plc1","kind":"plugin_driver","plugin_id":"modbus","protocol":"s7"})", 400,
       R"({"details":["通道协议「s7」与插件「modbus」声明的协议「modbus_tcp」不一致",)"
       R"x("缺少必填连接参数「主机」(host)"],)x"
       R"("error":"通道协议「s7」与插件「modbus」声明的协议「modbus_tcp」不一致"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh server and directory for each row, so no edit carries over into the next.
    Served s(row.before);
    // Both snapshots are taken after the setup and before the edit, so a refusal can be compared
    // with exactly what it found.
    const std::string file_before = s.file_bytes();
    const std::string before = s.in_force();

    const HttpReply r = s.send(row.method, row.target, row.body);
    // A wrong status ends the whole test, because the checks that follow depend on it.
    ASSERT_EQ(r.status, row.status) << r.body;
    if (row.status != 200) {
      // A 400 is compared whole. For the 422 only the start is fixed, so the message may go on
      // after the named field.
      if (row.status == 400)
        EXPECT_EQ(r.body, row.want);
      else
        EXPECT_EQ(r.body.substr(0, row.want.size()), row.want) << r.body;
      EXPECT_EQ(s.file_bytes(), file_before);
      EXPECT_EQ(s.in_force(), before);
      continue;
    }
    const json reply = json::parse(r.body);
    // Reply, file and GET must agree. An edit that reached only the memory or only the disk would
    // pass one check and fail another.
    EXPECT_EQ(Served::shown(reply["channels"]), row.want);
    EXPECT_EQ(Served::shown(json::parse(s.file_bytes())["channels"]), row.want);
    EXPECT_EQ(s.in_force(), row.want);
    EXPECT_EQ(reply["read_only"], true);
    // One health for each channel, including the channel just added.
    EXPECT_EQ(reply["healths"].size(), reply["channels"].size());
    // The saved channel is the normalised one.
    const json& saved = reply["channel"];
    // The saved channel must equal a whole entry of the list, not only share its id. For the input
    // id " cc " and name " " that entry has id and name "cc".
    bool listed = false;
    for (const auto& c : reply["channels"]) listed = listed || c == saved;
    EXPECT_TRUE(listed) << saved.dump();
  }
}

// Every object of the reply has its keys in byte order, down to the
// channel's `params` and each status entry.
void expect_sorted(const ordered& v, const std::string& where) {
  // The order of array elements is not checked, but each element is searched for objects. `where`
  // grows with the descent, for example to reply.channel.params.B.a[0], so that a failure names
  // the place.
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i)
      expect_sorted(v[i], where + "[" + std::to_string(i) + "]");
    return;
  }
  // Strings, numbers, booleans and null have no keys and end the recursion.
  if (!v.is_object()) return;
  std::string last;
  bool first = true;
  for (const auto& [k, child] : v.items()) {
    // std::string compares by byte, so upper case sorts before lower case: "B" comes before "a".
    // `first` lets the first key pass, as it has no predecessor.
    EXPECT_TRUE(first || last < k) << where << ": " << last << " before " << k;
    first = false;
    last = k;
    expect_sorted(child, where + "." + k);
  }
}

TEST(ChannelEdit, RepliesHaveTheirKeysSortedAtEveryLevel) {
  // No settings, so the POST makes default_sim explicit beside line_a. That leaves a second
  // channel, without which the DELETE below would be refused.
  Served s;
  const HttpReply saved =
      s.send("POST", "/api/channels",
             R"({"id":"line_a","params":{"z":1,"B":{"y":2,"a":[{"q":1,"c":2}]},"a":true}})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const HttpReply deleted = s.send("DELETE", "/api/channels/default_sim");
  ASSERT_EQ(deleted.status, 200u) << deleted.body;
  const struct {
    const char* name;
    // A reference, so `saved` and `deleted` must outlive the rows; both are locals of this test.
    const HttpReply& reply;
    std::vector<std::string> top;
  } rows[] = {
      {"saved", saved, {"channel", "channels", "healths", "read_only"}},
      {"deleted", deleted, {"channels", "deleted", "healths"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.reply.header("Content-Type"), "application/json");
    // Has to be the ordered type: plain json would sort the keys while parsing and the check could
    // not fail.
    const ordered reply = ordered::parse(row.reply.body);
    std::vector<std::string> top;
    for (const auto& [k, v] : reply.items()) top.push_back(k);
    EXPECT_EQ(top, row.top);
    expect_sorted(reply, "reply");
    for (const auto& h : reply["healths"]) {
      // Fixes the first and last key of each status, so an entry that is sorted but lacks either
      // of them fails too.
      EXPECT_EQ(h.begin().key(), "avg_rtt_ms");
      EXPECT_EQ((--h.end()).key(), "total_polls");
    }
  }
  const ordered reply = ordered::parse(saved.body);
  // Sent as z, B, a and expected as B, a, z. The object inside the array, sent as q, c, comes back
  // as c, q, so the sorting reaches through arrays.
  EXPECT_EQ(reply["channel"]["params"].dump(),
            R"({"B":{"a":[{"c":2,"q":1}],"y":2},"a":true,"z":1})");
  EXPECT_EQ(ordered::parse(deleted.body)["deleted"], "default_sim");
  EXPECT_EQ(Served::shown(ordered::parse(deleted.body)["channels"]), "line_a:line_a");
}

// A save that fails changes nothing and answers with apply's outermost
// message: refused (400) for a save, a server failure (500) for a delete.
TEST(ChannelEdit, FailedApplyAnswersWithItsOutermostMessage) {
  const struct {
    const char* method;
    const char* target;
    const char* body;
    unsigned status;
  } rows[] = {
      {"POST", "/api/channels", R"({"id":"cc"})", 400},
      {"PUT", "/api/channels/aa", R"({"id":"aa","name":"x"})", 400},
      {"DELETE", "/api/channels/aa", "", 500},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    // The settings are saved normally first. Only then does the file give way to a folder, so the
    // failure falls on the edit under test and not on the setup.
    Served s(kAB);
    fs::remove(s.file());
    fs::create_directories(s.file());  // a folder where the file goes
    const HttpReply r = s.send(row.method, row.target, row.body);
    EXPECT_EQ(r.status, row.status);
    // The body has the single member `error`, and its message ends with the path that could not be
    // written.
    EXPECT_EQ(json::parse(r.body), json({{"error", "保存采集配置失败：" + s.file().string()}}));
    // The settings in force must still be the old ones, which shows that a failed save is not
    // applied in memory.
    EXPECT_EQ(s.in_force(), "aa:甲,bb:乙");
    EXPECT_TRUE(fs::is_directory(s.file()));
  }
}

// Keeps the channel id exactly as given, spaces included, since the delete test depends on the raw
// text.
quarn_core::tag_table::TagDef bound(
    std::string name, std::string channel_id,
    quarn_core::tag_table::TagKind kind = quarn_core::tag_table::TagKind::io) {
  auto t = halvane_test::tag_named(std::move(name));
  t.channel_id = std::move(channel_id);
  t.kind = kind;
  return t;
}

// "name:channel_id,…" of the tag table below `data_dir`.
std::string tag_channels(const fs::path& data_dir) {
  // A load failure becomes part of the returned text, so the comparison fails with the reason in
  // view.
  auto tags = halvane::project::load_tags(data_dir);
  if (!tags) return "unreadable: " + tags.error().joined();
  std::string out;
  // A released tag shows nothing after the colon, as in "T1:".
  for (const auto& t : *tags) out += (out.empty() ? "" : ",") + t.name + ":" + t.channel_id;
  return out;
}

// Over channels "aa" and "plc1" with a tag table binding three tags to
// plc1 (one through spaces, one a calculated tag), one to the default channel.
// Only a forced delete changes the table: the tags it releases no longer name
// the channel, the others keep theirs.
TEST(ChannelEdit, DeleteRefusesUnknownLastAndBoundChannels) {
  // The id plc1 and the name PLC differ, so the results show that a channel is addressed by its
  // id.
  constexpr const char* kTwo =
      R"({"channels":[{"id":"aa","kind":"sim"},{"id":"plc1","name":"PLC","kind":"sim"}]})";
  // T3 is in the list although it is a calculated tag, and T2 although its id has spaces around
  // it. T4 names no channel and T5 names PLC1, which differs in case, so the count is 3.
  const std::string kBound =
      R"({"bound_tags":["T1","T2","T3"],"error":"通道「plc1」下仍有 3 个显式绑定变量，)"
      R"(请先改绑或传 force=true 退回默认通道"})";
  const struct {
    const char* name;
    const char* settings;
    // False puts text that is not JSON in place of the tag table.
    bool tags;
    std::string target;
    unsigned status;
    std::string want;  // the whole body of a refusal; shown() of a 200's channels
    // Defaults to null, so only the forced delete, the one row that changes the table, has to give
    // it.
    const char* tags_after = nullptr;  // tag_channels() after; none: the table's bytes stay
  } rows[] = {
      {"unknown id", kTwo, true, "/api/channels/nope", 404, R"({"error":"找不到通道「nope」"})"},
      {"id matching only after trimming", kTwo, true, "/api/channels/%20plc1", 404,
       R"({"error":"找不到通道「 plc1」"})"},
      {"the only channel, even with force", R"({"channels":[{"id":"aa","kind":"sim"}]})", true,
       "/api/channels/aa?force=true", 409,
       R"({"error":"至少需保留 1 条通信通道，无法删除最后一条通道"})"},
      {"the implicit simulator alone", nullptr, false, "/api/channels/default_sim?force=true", 409,
       R"({"error":"至少需保留 1 条通信通道，无法删除最后一条通道"})"},
      {"bound tags without force", kTwo, true, "/api/channels/plc1", 409, kBound},
      {"bound tags with force=false", kTwo, true, "/api/channels/plc1?force=false", 409, kBound},
      {"force is a boolean", kTwo, true, "/api/channels/plc1?force=yes", 400, ""},
      {"force given twice", kTwo, true, "/api/channels/plc1?force=true&force=true", 400,
       "duplicate field `force`"},
      {"bound tags with force", kTwo, true, "/api/channels/plc1?force=true", 200, "aa:aa",
       "T1:,T2:,T3:,T4:,T5:PLC1"},
      {"no bound tags", kTwo, true, "/api/channels/aa", 200, "plc1:PLC"},
      {"an unreadable tag table binds nothing", kTwo, false, "/api/channels/plc1", 200, "aa:aa"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Served s(row.settings);
    // Works on the server's own data directory. The table is written after the server has started,
    // so the delete has to read it at the time of the request.
    const halvane_test::ProjectDir project(s.dir.data_dir());
    const fs::path tags =
        row.tags ? project.tags({bound("T1", "plc1"), bound("T2", " plc1 "),
                                 bound("T3", "plc1", quarn_core::tag_table::TagKind::calc),
                                 bound("T4", ""), bound("T5", "PLC1")})
                 : project.raw("project/tags.json", "not json");
    // Compared as bytes, so even a rewrite with the same tags but another layout would fail.
    const std::string tags_before = halvane_test::ProjectDir::bytes(tags);
    const std::string file_before = s.file_bytes();
    const std::string before = s.in_force();

    const HttpReply r = s.send("DELETE", row.target);
    ASSERT_EQ(r.status, row.status) << r.body;
    if (row.tags_after != nullptr)
      EXPECT_EQ(tag_channels(s.dir.data_dir()), row.tags_after);
    else
      EXPECT_EQ(halvane_test::ProjectDir::bytes(tags), tags_before) << "the tag table stays";
    if (row.status == 200) {
      const json reply = json::parse(r.body);
      EXPECT_EQ(Served::shown(reply["channels"]), row.want);
      EXPECT_EQ(Served::shown(json::parse(s.file_bytes())["channels"]), row.want);
      EXPECT_EQ(s.in_force(), row.want);
      // The rows that succeed start from two channels and delete one.
      EXPECT_EQ(reply["healths"].size(), 1u);
      continue;
    }
    // A 400 comes from reading the query, so only a fragment of its text is expected. The 404 and
    // 409 bodies are compared whole.
    if (row.status == 400)
      EXPECT_NE(r.body.find(row.want), std::string::npos) << r.body;
    else
      EXPECT_EQ(r.body, row.want);
    // A refused delete leaves the settings as they were, on disk and in force, even where
    // force=true was given for the last channel.
    EXPECT_EQ(s.file_bytes(), file_before);
    EXPECT_EQ(s.in_force(), before);
  }
}

// Both edits read the settings under the project lock, so the second sees
// the first's channel.
TEST(ChannelEdit, ConcurrentCreatesKeepBothChannels) {
  Served s(kAB);
  constexpr int kEach = 4;
  std::vector<std::thread> senders;
  // Sized in advance so that each thread writes to its own element; no lock is needed and the
  // storage never moves.
  std::vector<unsigned> statuses(2 * kEach);
  for (int i = 0; i < 2 * kEach; ++i)
    senders.emplace_back([&, i] {
      // One client for each thread, so that the requests do not share a connection object and can
      // overlap.
      halvane_test::TestClient own(s.server->port());
      statuses[i] =
          own.request("POST", "/api/channels", kJson, R"({"id":"c)" + std::to_string(i) + R"("})")
              .status;
    });
  // Joins before anything is read. The threads hold references to locals of this test, and
  // destroying a thread that was not joined would end the program.
  for (auto& t : senders) t.join();
  for (const unsigned status : statuses) EXPECT_EQ(status, 200u);
  const json file = json::parse(s.file_bytes());
  const json shown = json::parse(s.send("GET", "/api/channels").body)["channels"];
  // Runs the same comparison on the file and on the settings in force, so a channel lost in either
  // place is found.
  for (const json* channels : {&file["channels"], &shown}) {
    std::vector<std::string> ids;
    for (const auto& c : *channels) ids.push_back(c["id"]);
    // The first two must still be aa and bb. The new ones arrive in no fixed order and are sorted
    // as text, which matches c0 to c7. From ten senders on, "c10" would sort before "c2" and
    // `want` would no longer match.
    std::sort(ids.begin() + 2, ids.end());
    std::vector<std::string> want = {"aa", "bb"};
    for (int i = 0; i < 2 * kEach; ++i) want.push_back("c" + std::to_string(i));
    EXPECT_EQ(ids, want);
  }
}

}  // namespace
