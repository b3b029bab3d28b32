// The tag, channel and realtime tools called through POST /mcp on loopback
// with the real dispatcher, a fake gateway and real project files: which
// arguments count, what each answer holds, and that the gateway only ever
// sees reads.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/tag_table/live_value.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/support/mcp_answer.hpp"
#include "server/support/router_harness.hpp"
#include "server/routes/app_router.hpp"
#include "server/app_state.hpp"
#include "server/runtime/collect_mode_plan.hpp"
#include "server/mcp_api/tag_tools.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/app/make_app_state.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/project_dir.hpp"
#include "support/temp_dir.hpp"
#include "tags/refs/tag_reference.hpp"
#include "support/plugins/plugin_folders.hpp"

namespace {

using halvane_test::FakeUltoGateway;
using halvane_test::ScriptedReply;
using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;
using ordered = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Full request paths, used both as keys for the scripted replies and as the list of permitted
// reads in only_reads. A tool that starts using another read path needs it added here and there,
// or only_reads reports it as a write.
constexpr const char* kHeartbeat = "/v1/ulto/base/heartbeat";
constexpr const char* kInfo = "/v1/ulto/base/info";
constexpr const char* kDevices = "/v1/ulto/base/config/read";
constexpr const char* kInner = "/v1/ulto/base/innervariable/config/read";
constexpr const char* kRead = "/v1/cms/io/read";
constexpr const char* kReadExt2 = "/v1/cms/io/readext2";

// An online gateway offering the points (name, description) under device PLC.
void serve_points(FakeUltoGateway& gw,
                  const std::vector<std::pair<std::string, std::string>>& points) {
  // These two replies supply the time 08:00:00 and the version 3.2 that the tag answer is later
  // checked against.
  gw.set_default(kHeartbeat, ScriptedReply::json(R"({"time":"08:00:00"})"));
  gw.set_default(kInfo, ScriptedReply::json(R"({"software-ver":"3.2"})"));
  ordered vars = ordered::array();
  // Points differ only in name and description; type and unit are the same for all of them, so a
  // keyword that singles out a point must have matched one of those two.
  for (const auto& [name, desc] : points)
    vars.push_back({{"vName", name}, {"vDesc", desc}, {"vDataType", "float"}, {"unit", "℃"}});
  // The extra braces matter: device_params becomes an array that holds one device object, whose
  // variables member is the array built above.
  const ordered devices = {
      {"device_params", {{{"pName", "PLC"}, {"proName", "modbus"}, {"variables", vars}}}}};
  gw.set_default(kDevices, ScriptedReply::json(devices.dump()));
  // An empty object adds no inner variables, so the total a probe reports is exactly the number of
  // points passed in.
  gw.set_default(kInner, ScriptedReply::json("{}"));
}

// 150 points T000..T149; only T007 mentions a pump.
std::vector<std::pair<std::string, std::string>> numbered_points() {
  std::vector<std::pair<std::string, std::string>> out;
  // 150 points exceed both the 120 the probe keeps and the 100 listed by default, so the three
  // numbers can be told apart in an answer. The zero-padded names keep text order equal to numeric
  // order.
  for (int i = 0; i < 150; ++i)
    out.emplace_back(fmt::format("T{:03}", i),
                     i == 7 ? "Main pump outlet" : fmt::format("点位{}", i));
  return out;
}

// True when every request the gateway got is one of its read operations.
::testing::AssertionResult only_reads(const FakeUltoGateway& gw) {
  // Comparison is against whole paths, so a write path that merely begins like a read one is still
  // caught.
  static const std::set<std::string> reads = {kHeartbeat, kInfo, kDevices,
                                              kInner,     kRead, kReadExt2};
  for (const auto& r : gw.requests()) {
    // Cuts off the query string. Without a question mark find gives npos, and substr then keeps
    // the whole target.
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (!reads.contains(path)) return ::testing::AssertionFailure() << "write: " << r.target;
  }
  // An empty request log also succeeds, so a test that needs proof of contact with the gateway
  // must check request_count as well.
  return ::testing::AssertionSuccess();
}

using Answer = halvane_test::McpAnswer;
using halvane_test::keys;

// Every row must hold the key as a string: indexing a const object by a missing key is undefined
// in nlohmann::json, and get throws on another type.
std::vector<std::string> names_of(const ordered& rows, const char* key = "name") {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r[key].get<std::string>());
  return out;
}

// The real server over a temporary project; the plugin host is the test's.
class McpTools : public ::testing::Test {
 protected:
  // The plugin host goes into the state before the router is built from it, so the routes start
  // out with the test's host rather than the one make_app_state left there.
  void start() {
    state_->plugins = host_;
    server_ = std::make_unique<halvane_test::TestServer>(halvane::routes::app_service(state_));
  }

  // The server starts on the first call, which leaves derived constructors and test bodies free to
  // change state, plugins and project files beforehand. Later calls reuse the same server, so a
  // test can also change files or configuration between two calls and observe the effect.
  Answer call(std::string_view tool, std::string_view arguments = "{}") {
    if (!server_) start();
    return halvane_test::call_mcp_tool(server_->port(), tool, arguments);
  }

  void configure_address(std::string address) {
    state_->runtime->config.write()->ulto_url = std::move(address);
  }

  // A channel aimed at the fake gateway. Tags reach it by carrying the same id, "gw", in
  // channel_id.
  ChannelConfig gateway_channel() const {
    ChannelConfig c;
    c.id = "gw";
    c.name = "网关";
    c.kind = ChannelKind::ulto;
    c.protocol = "ulto";
    c.params = quarn_core::json::Object{{"base_url", gw_.base_url()}};
    return c;
  }

  // Declaration order matters. The project and the state are both built from this directory, so it
  // comes first; destruction runs backwards, so the server goes before the gateway and the state,
  // and the directory goes last.
  halvane_test::TempDir dir_;
  halvane_test::ProjectDir project_{dir_.data_dir()};
  std::shared_ptr<quarn_plugins::host::PluginHost> host_ =
      halvane_test::temp_host();
  std::shared_ptr<halvane::AppState> state_ = halvane_test::make_app_state(dir_);
  FakeUltoGateway gw_;
  // Null until the first call or an explicit start.
  std::unique_ptr<halvane_test::TestServer> server_;
};

// ---------------------------------------------------------------- gateway

class UltoTagsTool : public McpTools {
 protected:
  // The base members, gateway and state included, are already built here, and no server is running
  // yet, so the address is in place before the first tool call.
  UltoTagsTool() {
    serve_points(gw_, numbered_points());
    configure_address(gw_.base_url());
  }
};

TEST_F(UltoTagsTool, ArgumentsTable) {
  struct Row {
    std::string args;
    // How many points the answer carries after the limit, while the next field counts the matches
    // before it.
    std::size_t listed;
    std::uint64_t filtered;
    std::string first;  // the first listed point
  };
  // A limit of 0 is raised to 1 and a negative one gives the default of 100. With 1000 the limit
  // no longer cuts anything, and the 120 kept points remain. Keywords are trimmed and ignore case:
  // " t01 " matches the ten names T010 to T019, of which a limit of 3 lists three.
  const Row rows[] = {
      {"{}", 100, 120, "T000"},
      {R"({"limit":0})", 1, 120, "T000"},
      {R"({"limit":1000})", 120, 120, "T000"},  // the probe keeps 120
      {R"({"limit":-5})", 100, 120, "T000"},
      {R"({"ulto_url":"   "})", 100, 120, "T000"},             // blank: the configured gateway
      {R"({"keyword":"PUMP"})", 1, 1, "T007"},                 // matches the description
      {R"({"keyword":" t01 ","limit":3})", 3, 10, "T010"},     // T010..T019, before the cut
      {R"({"keyword":"plc","limit":500})", 120, 120, "T000"},  // matches the device
      {R"({"keyword":"nothing"})", 0, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    const Answer a = call("quarn_ulto_tags", row.args);
    // Stops here on a failed call, because an error body has no tags member for the checks below
    // to index.
    ASSERT_FALSE(a.failed) << a.body.dump();
    EXPECT_EQ(a.body["tags"].size(), row.listed);
    EXPECT_EQ(a.body["filtered_tags"], row.filtered);
    // The total stays 150 for every row, even though filtering starts from the 120 points kept: it
    // counts what the gateway offers, not what can be listed.
    EXPECT_EQ(a.body["total_tags"], 150);
    EXPECT_EQ(a.body["online"], true);
    EXPECT_EQ(a.body["base_url"], gw_.base_url());
    // The row without matches has an empty tags array, so there is no first element to look at.
    if (!row.first.empty()) {
      EXPECT_EQ(a.body["tags"][0]["tag"], row.first);
    }
  }
  const Answer a = call("quarn_ulto_tags", R"({"keyword":"pump"})");
  EXPECT_EQ(keys(a.body),
            (std::vector<std::string>{"base_url", "filtered_tags", "message", "online", "read_only",
                                      "tags", "time", "total_tags", "version"}));
  EXPECT_EQ(a.body["message"], "ULTO 在线（共发现 150 个只读点位）");
  EXPECT_EQ(a.body["version"], "3.2");
  EXPECT_EQ(a.body["time"], "08:00:00");
  EXPECT_EQ(a.body["read_only"], true);
  // The body is an ordered_json, so comparing the dumped text also fixes the order of the members
  // as they were sent, not just their values.
  EXPECT_EQ(a.body["tags"][0].dump(),
            R"({"address":"","data_type":"float","desc":"Main pump outlet","device":"PLC",)"
            R"("protocol":"modbus","source":"device","tag":"T007","unit":"℃"})");
  EXPECT_TRUE(only_reads(gw_));
}

TEST_F(UltoTagsTool, AGivenAddressWinsOverTheConfiguredOne) {
  FakeUltoGateway other;
  serve_points(other, {{"X1", "其它"}});
  // The address is passed with a space on either side, and the answer must name it without them.
  const Answer a = call("quarn_ulto_tags", R"({"ulto_url":" )" + other.base_url() + R"( "})");
  EXPECT_EQ(a.body["base_url"], other.base_url());
  EXPECT_EQ(names_of(a.body["tags"], "tag"), std::vector<std::string>{"X1"});
  // The configured gateway must not be contacted at all, not even for a heartbeat, when the call
  // brings its own address.
  EXPECT_EQ(gw_.request_count(), 0u);
}

TEST_F(UltoTagsTool, NoAddressOrNoAnswerIsReportedInsideASuccessfulResult) {
  // With the configured address empty and the given one blank, there is nothing to fall back on.
  // The tool still answers successfully, with online false and the reason in message, and sends no
  // request.
  configure_address("");
  Answer a = call("quarn_ulto_tags", R"({"ulto_url":" "})");
  EXPECT_FALSE(a.failed);
  EXPECT_EQ(a.body["online"], false);
  EXPECT_EQ(a.body["message"], "尚未填写 ULTO 地址");
  EXPECT_EQ(a.body["tags"], ordered::array());
  EXPECT_EQ(a.body["total_tags"], 0);
  EXPECT_EQ(a.body["read_only"], true);
  EXPECT_EQ(gw_.request_count(), 0u);

  // A gateway that accepts but never answers: offline after the probe's time-out.
  FakeUltoGateway silent;
  ScriptedReply never = ScriptedReply::json("{}");
  // The delay only has to be longer than the probe's time-out. If that time-out were ever raised
  // beyond 30 seconds, the heartbeat would be answered and the gateway would no longer count as
  // offline.
  never.delay_before_head = 30s;
  silent.set_default(kHeartbeat, never);
  // The server is already running, so this also shows that the address is looked up per call: the
  // message below names the new gateway.
  configure_address(silent.base_url());
  a = call("quarn_ulto_tags");
  EXPECT_FALSE(a.failed);
  EXPECT_EQ(a.body["online"], false);
  EXPECT_EQ(a.body["message"], "通讯断开或超时：连接 ULTO（" + silent.base_url() + "）超时");
  EXPECT_EQ(a.body["tags"], ordered::array());
}

// ---------------------------------------------------------------- tag list

TagDef tag_of(std::string name, TagKind kind, std::string desc, std::string group = "默认") {
  // Starts from the helper's defaults, so fields not set here, such as the poll interval, the
  // collect mode and the limits, keep them.
  TagDef t = halvane_test::tag_named(std::move(name));
  t.kind = kind;
  t.desc = std::move(desc);
  t.group = std::move(group);
  return t;
}

// T1 is shown on a screen and read by the formula of C1; T2, C1 and I1 are
// used by nothing.
class TagsListTool : public McpTools {
 protected:
  TagsListTool() {
    TagDef t1 = tag_of("T1", TagKind::io, "进口温度", "炉区");
    t1.hi = 100;
    t1.lo = 0;
    TagDef c1 = tag_of("C1", TagKind::calc, "两倍");
    c1.expression = "T1 * 2";
    // The tags are written as T1, T2, C1, I1 but listed as C1, I1, T1, T2, so the expected order
    // cannot come from the file's order by accident.
    project_.tags(
        {t1, tag_of("T2", TagKind::io, "Pump 出口"), c1, tag_of("I1", TagKind::internal, "内部")});
    project_.screen(halvane_test::ScreenBuilder("s1").unit("u1", "泵", {"T1"}));
    // Empty alarm, history and equipment files keep the references down to the screen and the
    // formula. An entry here that named T1 would change its reference count and could turn its
    // collection from reactive to proactive.
    project_.alarms({});
    project_.history({});
    project_.oee({});
  }
};

TEST_F(TagsListTool, FiltersTable) {
  const std::vector<std::string> table = {"C1", "I1", "T1", "T2"};  // the store's order
  struct Row {
    std::string args;
    std::vector<std::string> names;  // "System_*" stands for the system tags, in order
    // 0 means as many as were listed. It serves the rows with system tags, whose names are not
    // spelled out, and is also right for the rows that list nothing.
    std::uint64_t matched;
  };
  // kind is compared exactly, so "IO" and a blank kind match nothing instead of being ignored.
  // Asking for kind system brings the system tags even with include_system false, while kind io
  // leaves them out even with it true. The keyword is trimmed and ignores case; "t" finds only T1
  // and T2, so neither C1's formula "T1 * 2" nor the kind "internal" of I1 is searched.
  const Row rows[] = {
      {"{}", table, 4},
      {R"({"kind":"calc"})", {"C1"}, 1},
      {R"({"kind":"  "})", {}, 0},
      {R"({"kind":"IO"})", {}, 0},
      {R"({"kind":"system","include_system":false})", {"System_*"}, 0},
      {R"({"include_system":true,"kind":"io"})", {"T1", "T2"}, 2},
      {R"({"include_system":true})", {"C1", "I1", "T1", "T2", "System_*"}, 0},
      {R"({"used":false})", {"C1", "I1", "T2"}, 3},
      {R"({"used":true})", {"T1"}, 1},
      {R"({"keyword":" PUMP "})", {"T2"}, 1},
      {R"({"keyword":"炉"})", {"T1"}, 1},  // the group
      {R"({"keyword":"t"})", {"T1", "T2"}, 2},
      {R"({"limit":1})", {"C1"}, 4},
      {R"({"limit":0})", {"C1"}, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    const Answer a = call("quarn_tags_list", row.args);
    ASSERT_FALSE(a.failed) << a.body.dump();
    const std::vector<std::string> got = names_of(a.body["tags"]);
    std::vector<std::string> want;
    std::size_t system_rows = 0;
    for (const std::string& n : row.names) {
      if (n != "System_*") {
        want.push_back(n);
        continue;
      }
      // Everything after the names already expected must be a system tag. With include_system
      // alone, want holds four names, so indexes 4 to 11 are checked and copied over, which lets
      // the comparison after the loop pass. If the list is too short the loop does not run, and
      // the count of 8 fails instead.
      for (std::size_t i = want.size(); i < got.size(); ++i) {
        EXPECT_TRUE(got[i].starts_with("System_")) << got[i];
        EXPECT_EQ(a.body["tags"][i]["kind"], "system");
        want.push_back(got[i]);
        ++system_rows;
      }
      // Date, time, date-time, shift, shift date and three per channel.
      EXPECT_EQ(system_rows, 8u);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(a.body["matched_count"], row.matched ? row.matched : got.size());
    EXPECT_EQ(a.body["total_in_project"], 4);
    EXPECT_EQ(a.body["read_only_device"], true);
    // Unused tags must carry an empty array and a zero, not null or missing members.
    if (row.args == R"({"used":false})") {
      for (const auto& r : a.body["tags"]) {
        EXPECT_EQ(r["reference_count"], 0);
        EXPECT_EQ(r["references"], ordered::array());
        EXPECT_EQ(r["used"], false);
      }
    }
  }
}

// The keyword picks one used and one unused tag, so a single answer shows both a collected row and
// one that was never read.
TEST_F(TagsListTool, RowMembers) {
  const Answer a = call("quarn_tags_list", R"({"keyword":"t"})");
  ASSERT_EQ(a.body["tags"].size(), 2u);
  const ordered& t1 = a.body["tags"][0];
  const ordered& t2 = a.body["tags"][1];
  EXPECT_EQ(keys(t1), (std::vector<std::string>{"access",
                                                "address",
                                                "channel_id",
                                                "collect_mode",
                                                "collect_policy",
                                                "data_type",
                                                "desc",
                                                "expression",
                                                "group",
                                                "hi",
                                                "kind",
                                                "live_value",
                                                "lo",
                                                "name",
                                                "poll_interval_ms",
                                                "quality",
                                                "reference_count",
                                                "references",
                                                "unit",
                                                "updated_at",
                                                "used"}));
  EXPECT_EQ(keys(a.body), (std::vector<std::string>{"matched_count", "read_only_device", "tags",
                                                    "total_in_project"}));
  // Shown on a screen: collected before the list is built.
  EXPECT_EQ(t1["hi"], 100.0);
  EXPECT_EQ(t1["lo"], 0.0);
  EXPECT_NE(t1["updated_at"], "");
  EXPECT_EQ(t1["used"], true);
  // One reference from the screen unit and one from the formula of C1, in that order.
  EXPECT_EQ(t1["reference_count"], 2);
  EXPECT_EQ(names_of(t1["references"], "kind"),
            (std::vector<std::string>{"screen_unit_point", "calc_tag"}));
  EXPECT_EQ(keys(t1["references"][0]),
            (std::vector<std::string>{"kind", "location", "target_id", "target_name"}));
  EXPECT_EQ(keys(t1["collect_policy"]), (std::vector<std::string>{"effective", "mode", "reason"}));
  // mode is the setting and effective is what it resolves to. T1 is shown on a screen, and no
  // alarm, history or equipment entry uses it or C1, so auto comes out as reactive.
  EXPECT_EQ(t1["collect_policy"]["mode"], "auto");
  EXPECT_EQ(t1["collect_policy"]["effective"], "reactive");
  EXPECT_EQ(t1["access"], "read_only");
  EXPECT_EQ(t1["collect_mode"], "auto");
  EXPECT_EQ(t1["data_type"], "float");
  EXPECT_EQ(t1["group"], "炉区");
  EXPECT_EQ(t1["poll_interval_ms"], 1000);
  // Used by nothing and never read.
  EXPECT_TRUE(t2["live_value"].is_null());
  EXPECT_EQ(t2["quality"], "not_inited");
  EXPECT_EQ(t2["updated_at"], "");
  EXPECT_TRUE(t2["hi"].is_null());
  EXPECT_TRUE(t2["lo"].is_null());
  EXPECT_EQ(t2["used"], false);
}

TEST_F(TagsListTool, UnreadableFiles) {
  // The project view's rule: history and equipment files that do not load
  // stand empty; the alarm rules, like the table, must load.
  project_.raw("project/history.json", "{");
  project_.raw("project/oee.json", "nope");
  Answer a = call("quarn_tags_list");
  ASSERT_FALSE(a.failed) << a.body.dump();
  EXPECT_EQ(a.body["tags"].size(), 4u);

  project_.raw("project/alarms.json", "[");
  a = call("quarn_tags_list");
  EXPECT_TRUE(a.failed);
  EXPECT_TRUE(a.body["error"].get<std::string>().starts_with("读取点表失败：")) << a.body.dump();

  // alarms.json is still broken here, yet the message is about parsing the table, so a fault in
  // the table is the one reported when both fail.
  project_.raw("project/tags.json", "{");
  a = call("quarn_tags_list");
  EXPECT_TRUE(a.failed);
  EXPECT_EQ(keys(a.body), std::vector<std::string>{"error"});
  const std::string message = a.body["error"].get<std::string>();
  EXPECT_TRUE(message.starts_with("读取点表失败：解析点表 JSON 失败")) << message;
  // The reader's cause follows.
  EXPECT_NE(message.find("expected a sequence"), std::string::npos) << message;
}

TEST_F(McpTools, TagsListCutsAfterCounting) {
  // 300 tags are more than the default limit of 120 and fewer than the 1000 asked for below, so
  // that row must return them all. matched_count stays 300 even when the list is cut.
  std::vector<TagDef> tags;
  for (int i = 0; i < 300; ++i) tags.push_back(halvane_test::tag_named(fmt::format("P{:03}", i)));
  project_.tags(tags);
  // The alarm rules must load for the tool to answer, so an empty file is written; history and
  // equipment files may be left out.
  project_.alarms({});
  const std::pair<std::string, std::size_t> rows[] = {
      {"{}", 120}, {R"({"limit":1000})", 300}, {R"({"limit":250})", 250}};
  for (const auto& [args, listed] : rows) {
    const Answer a = call("quarn_tags_list", args);
    EXPECT_EQ(a.body["tags"].size(), listed) << args;
    EXPECT_EQ(a.body["matched_count"], 300) << args;
    EXPECT_EQ(a.body["tags"][0]["name"], "P000") << args;
  }
}

// Limits that are not finite in memory, and a tag the plan has no entry for.
TEST(TagListRow, NullsForWhatIsMissing) {
  TagDef t = halvane_test::tag_named("X");
  // JSON has no notation for NaN or infinity, so both limits must come out as null rather than as
  // invalid text.
  t.hi = std::numeric_limits<double>::quiet_NaN();
  t.lo = -std::numeric_limits<double>::infinity();
  // Called directly, without a server. The three null pointers stand for no references, no live
  // value and no collect decision, and the row must still hold every member, with defaults in
  // their place.
  const std::string row =
      quarn_core::json::to_compact(halvane::mcp_api::tag_list_row(t, nullptr, nullptr, nullptr));
  EXPECT_EQ(row,
            R"({"access":"read_only","address":"","channel_id":"","collect_mode":"auto",)"
            R"("collect_policy":null,"data_type":"float","desc":"","expression":"","group":")" +
                t.group +
                R"(","hi":null,"kind":"io","live_value":null,"lo":null,"name":"X",)"
                R"("poll_interval_ms":1000,"quality":"not_inited","reference_count":0,)"
                R"("references":[],"unit":"","updated_at":"","used":false})");

  quarn_core::tag_table::LiveValue live{.name = "X",
                                        .value = quarn_core::screen::PointValue(true),
                                        .quality = quarn_core::screen::PointQuality::uncertain,
                                        .updated_at = "08:00:00",
                                        .source = "gw"};
  const halvane::runtime::TagCollectDecision d{"idle", "未被引用", {}};
  // Three default-made references are enough, since only their number is checked. Together with
  // the idle decision they show that used follows the reference count and not the decision.
  const std::vector<quarn_tags::refs::TagReference> refs(3);
  t.hi = 5.5;
  const auto v = halvane::mcp_api::tag_list_row(t, &refs, &live, &d);
  // o refers into v, so v has to stay alive for all the lookups below.
  const auto& o = v.as_object();
  EXPECT_EQ(quarn_core::json::to_compact(*o.find("collect_policy")),
            R"({"effective":"idle","mode":"auto","reason":"未被引用"})");
  EXPECT_EQ(*o.find("hi"), quarn_core::json::Value(5.5));
  EXPECT_EQ(*o.find("live_value"), quarn_core::json::Value(true));
  EXPECT_EQ(*o.find("quality"), quarn_core::json::Value("uncertain"));
  EXPECT_EQ(*o.find("reference_count"), quarn_core::json::Value(3));
  EXPECT_EQ(*o.find("used"), quarn_core::json::Value(true));
}

// ---------------------------------------------------------------- channels and reference

TEST_F(McpTools, ChannelsWithoutConfiguredChannelsShowTheImplicitOne) {
  *state_->runtime->subscriptions.lock() = {{"b", 1}, {"a", 3}, {"c", 0}, {"B", 2}};
  const Answer plain = call("quarn_channels");
  ASSERT_FALSE(plain.failed);
  EXPECT_EQ(keys(plain.body),
            (std::vector<std::string>{"active_screens", "channels", "default_channel_id", "healths",
                                      "read_only_device"}));
  EXPECT_EQ(plain.body["active_screens"], ordered::parse(R"(["B","a","b"])"));
  ASSERT_EQ(plain.body["channels"].size(), 1u);
  EXPECT_EQ(plain.body["channels"][0]["id"], "default_sim");
  EXPECT_EQ(plain.body["default_channel_id"], "default_sim");
  ASSERT_EQ(plain.body["healths"].size(), 1u);
  EXPECT_EQ(plain.body["healths"][0]["id"], "default_sim");
  EXPECT_EQ(plain.body["healths"][0]["online"], true);
  EXPECT_EQ(plain.body["read_only_device"], true);
  // Arguments are ignored.
  for (const char* args : {R"({"protocol":"ulto","limit":1})", "null"})
    EXPECT_EQ(call("quarn_channels", args).body, plain.body) << args;
}

TEST_F(McpTools, ChannelHealthIsReadAfterThePass) {
  gw_.set_default(kHeartbeat, ScriptedReply::json(R"({"time":"t"})"));
  gw_.set_default(kInfo, ScriptedReply::json("{}"));
  gw_.set_default(kRead, ScriptedReply::json(R"({"tagDatas":{"G1":{"data":2.5}}})"));
  state_->runtime->config.write()->channels = {gateway_channel()};
  TagDef g1 = halvane_test::tag_named("G1");
  g1.channel_id = "gw";
  project_.tags({g1});
  // Showing G1 on a screen is what gets it collected; a tag used by nothing would not be polled,
  // and the poll count below would not reach 1.
  project_.screen(halvane_test::ScreenBuilder("s1").unit("u1", "泵", {"G1"}));

  const Answer a = call("quarn_channels");
  ASSERT_EQ(a.body["healths"].size(), 1u);
  const ordered& h = a.body["healths"][0];
  EXPECT_EQ(h["id"], "gw");
  EXPECT_EQ(h["online"], true);
  // The poll made for this very call is already counted, which proves that health is taken after
  // collecting and not before.
  EXPECT_EQ(h["total_polls"], 1);
  EXPECT_EQ(h["tag_count"], 1);
  EXPECT_EQ(a.body["default_channel_id"], "gw");
  EXPECT_EQ(a.body["channels"][0]["params"]["base_url"], gw_.base_url());
  // Needed beside the next check, which would also pass if nothing had been sent.
  EXPECT_GE(gw_.request_count(), 1u);
  EXPECT_TRUE(only_reads(gw_));
}

quarn_plugins::host::InstalledPlugin driver_plugin(std::string id, std::string protocol) {
  quarn_plugins::host::DriverSpec spec;
  // Copied here because the parameter is moved into protocol_meta a few lines down; swapping the
  // two would leave this field with a moved-from string.
  spec.protocol = protocol;
  spec.probe = "probe";
  spec.read = "read";
  spec.browse = "browse";
  spec.protocol_meta.protocol = std::move(protocol);
  spec.protocol_meta.display_name = "驱动 " + id;
  return {id, "插件 " + id, std::nullopt,
          quarn_plugins::host::InstalledPlugin::Manifest{std::move(spec)}};
}

// The whole answer for a protocol the catalogue lacks: the fixed texts.
TEST_F(McpTools, DriverReferenceGolden) {
  // The protocol name is compared with its case, so "ULTO" misses the built-in "ulto" and leaves
  // protocols empty. That keeps the compared text free of driver details.
  const Answer a = call("quarn_driver_reference", R"({"protocol":"ULTO"})");
  ASSERT_FALSE(a.failed);
  // The raw string is split only for line width, sometimes in the middle of a sentence; adjacent
  // literals join without a separator, so any edit must keep the pieces seamless.
  EXPECT_EQ(
      a.body.dump(),
      R"({"allowed_poll_intervals_ms":[100,500,1000,2000,5000,10000],"collect_mode_policy":)"
      R"({"default":"auto","rules":["auto（推荐）：凡被报警、历史、OEE 引用（含计算点间接依赖）的点自动锁定为 )"
      R"(proactive 常采；仅被画面引用的点默认 reactive（打开画面才采、关页 WS 毫秒级退订）；未引用点暂不轮询。",)"
      R"("proactive：强制 7×24 按 poll_interval_ms 分桶常采。",)"
      R"("reactive：仅在活跃订阅时采（若被报警/历史/OEE 引用仍会自动提升为常采防漏报）。",)"
      R"("on_demand：永不周期轮询，仅响应 quarn_read_ondemand 或点表单次直读。"]},)"
      R"("protocols":[],"read_only_device":true,"system_tags_info":)"
      R"("引擎自动提供 System_Date / System_Time / System_DateTime / System_Shift / System_ShiftDate )"
      R"(及每条通道的 System_Ch_<id>_Online / LatencyMs / Errors 只读系统变量，可直接用于计算点、画面与报警。"})");
}

TEST_F(McpTools, DriverReferenceProtocols) {
  // Installed before the first call, so the plugin's protocol is known when the server starts.
  host_->records().install(driver_plugin("b-modbus", "modbus_tcp"));
  struct Row {
    std::string args;
    std::vector<std::string> protocols;
  };
  // A blank protocol means no filter, surrounding spaces are dropped and case counts. Built-in
  // protocols come first and the plugin's last, which the fixed indexes 0 and 2 further down rely
  // on.
  const Row rows[] = {
      {"{}", {"sim", "ulto", "modbus_tcp"}},
      {R"({"protocol":""})", {"sim", "ulto", "modbus_tcp"}},
      {R"({"protocol":" ulto "})", {"ulto"}},
      {R"({"protocol":"Sim"})", {}},
      {R"({"protocol":"modbus_tcp"})", {"modbus_tcp"}},
  };
  const Answer all = call("quarn_driver_reference");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    const Answer a = call("quarn_driver_reference", row.args);
    EXPECT_EQ(names_of(a.body["protocols"], "protocol"), row.protocols);
    // With protocols removed, every answer must equal the unfiltered one, so the filter touches
    // nothing else.
    ordered rest = a.body;
    rest.erase("protocols");
    ordered all_rest = all.body;
    all_rest.erase("protocols");
    EXPECT_EQ(rest, all_rest);
  }
  const ordered& plugin = all.body["protocols"][2];
  EXPECT_EQ(plugin["kind"], "plugin_driver");
  EXPECT_EQ(plugin["plugin_id"], "b-modbus");
  EXPECT_EQ(plugin["plugin_name"], "插件 b-modbus");
  // No address rule declared: no key at all, where the channel page shows null.
  EXPECT_FALSE(plugin.contains("address_rule")) << plugin.dump();
  EXPECT_EQ(keys(plugin), (std::vector<std::string>{"conn_params", "data_types", "description",
                                                    "display_name", "kind", "plugin_id",
                                                    "plugin_name", "protocol", "supports_browse"}));
  const ordered& sim = all.body["protocols"][0];
  EXPECT_FALSE(sim.contains("plugin_id"));
  EXPECT_TRUE(sim["address_rule"].is_object());
}

// ---------------------------------------------------------------- on-demand read

TEST_F(McpTools, ReadOnDemandTable) {
  gw_.set_default(kHeartbeat, ScriptedReply::json(R"({"time":"t"})"));
  gw_.set_default(kInfo, ScriptedReply::json("{}"));
  // The reply is the same whatever is asked, and it holds only T1 and T2. That is why reading T3
  // later yields a name the gateway does not know.
  gw_.set_default(kRead,
                  ScriptedReply::json(R"({"tagDatas":{"T1":{"data":1.5},"T2":{"data":7}}})"));
  state_->runtime->config.write()->channels = {gateway_channel()};
  std::vector<TagDef> tags;
  for (const char* name : {"T1", "T2"}) {
    tags.push_back(halvane_test::tag_named(name));
    tags.back().channel_id = "gw";
  }
  tags.push_back(halvane_test::tag_named("T3"));
  tags.back().channel_id = "nochan";
  project_.tags(tags);

  const std::string empty = "参数 tags 不能为空，请传入要单次只读采样的变量名数组";
  struct Refused {
    const char* args;
    std::int64_t rpc_code;  // 0: the tool's own refusal
    std::string error;
  };
  // The first two rows pass the type check and are refused by the tool, since blank names are
  // dropped and nothing is left. The others carry -32602, the JSON-RPC code for invalid params;
  // the type check covers each element, so a 5 at index 1 is named as tags[1].
  const Refused refused[] = {
      {R"({"tags":[" ","\t"]})", 0, empty},
      {R"({"tags":[]})", 0, empty},
      // Refused by the argument check before the tool.
      {R"({"tags":[" ",5]})", -32602,
       "quarn_read_ondemand 的参数不合要求：参数 tags[1] 应为 string，收到的是 integer"},
      {R"({"tags":"T1"})", -32602,
       "quarn_read_ondemand 的参数不合要求：参数 tags 应为 array，收到的是 string"},
      {"{}", -32602, "quarn_read_ondemand 的参数不合要求：缺少必填参数 tags（应为 array）"},
  };
  for (const Refused& row : refused) {
    const Answer a = call("quarn_read_ondemand", row.args);
    EXPECT_TRUE(a.failed) << row.args;
    EXPECT_EQ(a.rpc_code, row.rpc_code) << row.args;
    EXPECT_EQ(a.body, ordered({{"error", row.error}})) << row.args;
  }
  // Refusals come before any contact with the gateway, so nothing may have been sent so far.
  EXPECT_EQ(gw_.request_count(), 0u);

  // Names are trimmed and blank ones skipped without an error, so three entries give two readings,
  // in the order asked.
  Answer a = call("quarn_read_ondemand", R"({"tags":[" T1 ","  ","T2"]})");
  ASSERT_FALSE(a.failed) << a.body.dump();
  EXPECT_EQ(keys(a.body), (std::vector<std::string>{"count", "items", "read_only_device"}));
  EXPECT_EQ(a.body["count"], 2);
  EXPECT_EQ(names_of(a.body["items"], "tag"), (std::vector<std::string>{"T1", "T2"}));
  // Refers into a.body, so it must not be used once a is assigned the next answer.
  const ordered& t1 = a.body["items"][0];
  EXPECT_EQ(keys(t1), (std::vector<std::string>{"channel_id", "latency_ms", "quality", "raw_value",
                                                "tag", "updated_at", "value"}));
  EXPECT_EQ(t1["channel_id"], "gw");
  EXPECT_EQ(t1["quality"], "good");
  EXPECT_EQ(t1["value"], 1.5);
  EXPECT_EQ(a.body["read_only_device"], true);

  // Readings that failed are readings: a name the gateway does not know (a
  // channel that does not exist falls back to the default one), then a
  // gateway that fails the read.
  a = call("quarn_read_ondemand", R"({"tags":["T3"]})");
  ASSERT_FALSE(a.failed) << a.body.dump();
  ASSERT_EQ(a.body["count"], 1);
  EXPECT_EQ(a.body["items"][0]["tag"], "T3");
  EXPECT_EQ(a.body["items"][0]["channel_id"], "gw");
  EXPECT_EQ(a.body["items"][0]["quality"], "not_exist");
  // A failed reading leaves value out entirely instead of setting it to null.
  EXPECT_FALSE(a.body["items"][0].contains("value"));

  // Only the read starts failing; heartbeat and info still answer. The call as a whole must
  // succeed, with the failure told in the item's own error text.
  gw_.set_default(kRead, ScriptedReply::json("{}", 500));
  a = call("quarn_read_ondemand", R"({"tags":["T1"]})");
  ASSERT_FALSE(a.failed) << a.body.dump();
  ASSERT_EQ(a.body["count"], 1);
  const ordered& failed = a.body["items"][0];
  EXPECT_EQ(failed["tag"], "T1");
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("通讯断开或超时：")) << failed.dump();
  EXPECT_FALSE(failed.contains("value"));
  EXPECT_FALSE(failed.contains("raw_value"));
  // Covers the whole log of this test, including the unknown name and the failed read, so no error
  // path falls back to a write.
  EXPECT_TRUE(only_reads(gw_));
}

}  // namespace
