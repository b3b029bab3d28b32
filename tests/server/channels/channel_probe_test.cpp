// POST /api/channels/{id}/probe over the real router on loopback: the fixed
// simulator answer, a gateway channel against a fake gateway, and a plugin
// channel against a real plugin host whose plugin answers from a script:
// how its probe answer becomes the reply, which failures stay inside a 200,
// which time-out and arguments the plugin receives, and the silent browse.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/record/read.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/support/router_harness.hpp"
#include "server/routes/app_router.hpp"
#include "server/app_state.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/app/make_app_state.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/plugins/scripted_tools.hpp"
#include "support/temp_dir.hpp"

namespace {

using halvane_test::HttpReply;
using halvane_test::ScriptedReply;
using halvane_test::ScriptedTools;
using halvane_test::ToolOutcome;
using nlohmann::json;
using quarn_plugins::host::DriverSpec;
using quarn_plugins::host::InstalledPlugin;
using namespace std::chrono_literals;

// One point with all eight keys, spliced by the tests into {"tags":[...]} as the scripted browse
// answer. A reply that lists this point alone has a tag_count of 1, so the last field of an
// expected text tells whether the browse took place and was accepted.
constexpr const char* kPoint =
    R"({"tag":"T1","device":"D","protocol":"p","address":"40001","desc":"温度","data_type":"float","unit":"℃","source":"device"})";

// The driver's protocol "modbus_tcp" differs on purpose from the channel's "chan_proto": the
// endpoint in a reply then shows which of the two it was taken from. With with_browse false,
// spec.browse stays unset, and the probe route then makes no browse call.
DriverSpec modbus_driver(bool with_browse) {
  DriverSpec spec;
  spec.protocol = "modbus_tcp";
  spec.probe = "probe";
  spec.read = "read";
  if (with_browse) spec.browse = "browse";
  spec.protocol_meta.protocol = "modbus_tcp";
  return spec;
}

// One server over its own data directory; plugin "m" (named "M") declares
// the modbus_tcp driver and answers from `tools`.
class ChannelProbe : public ::testing::Test {
 protected:
  // The server and the fixture share state_, so a test can swap the settings or the plugin record
  // afterwards and the running server answers from the new ones. The server must exist before the
  // client, which needs its port.
  void SetUp() override {
    install_plugin(true);
    server_ = std::make_unique<halvane_test::TestServer>(halvane::routes::app_service(state_));
    client_ = std::make_unique<halvane_test::TestClient>(server_->port());
  }

  // May be called again during a test: the id stays "m", and APluginWithoutBrowseIsNotBrowsed
  // relies on the second record taking the place of the one from SetUp.
  void install_plugin(bool with_browse) {
    state_->plugins->records().install({"m", "M", std::nullopt,
                                        InstalledPlugin::Manifest{modbus_driver(with_browse)},
                                        tools_.connection("m")});
  }

  // The settings in force, put in as decoded: no normalisation.
  void settings(const std::string& text) {
    // ASSERT_TRUE needs a void function and returns from this helper alone. If the text does not
    // decode, the test is marked failed but runs on with the settings that were in force before.
    auto config = quarn_core::record::from_text<halvane::runtime::CollectConfig>(text);
    ASSERT_TRUE(config) << config.error().text();
    *state_->runtime->config.write() = std::move(*config);
  }

  // One plugin channel "plc1" of plugin m, its own protocol "chan_proto".
  void plugin_channel(const std::string& params = "{}", unsigned timeout_ms = 2500,
                      const char* plugin = R"("plugin_id":"m",)") {
    // Doubled braces are literal ones for fmt; the three {} take plugin, timeout_ms and params as
    // raw JSON text. The plugin fragment must bring its own trailing comma, or be empty to leave
    // plugin_id out. The channel is disabled, so each probe made through it also shows that a
    // disabled channel can be probed.
    settings(fmt::format(
        R"({{"channels":[{{"id":"plc1","kind":"plugin_driver",{}"protocol":"chan_proto",)"
        R"("enabled":false,"timeout_ms":{},"params":{}}}]}})",
        plugin, timeout_ms, params));
  }

  // The id goes into the path as it stands, so a caller must percent-encode it: "aa%20" asks for
  // the id "aa ".
  HttpReply probe(const std::string& id) {
    return client_->request("POST", "/api/channels/" + id + "/probe");
  }
  // The 200 reply's JSON.
  json probed(const std::string& id) {
    // Uses EXPECT because a function that returns a value cannot hold an ASSERT. After a wrong
    // status the body is still parsed, and a body that is no JSON ends the test with an exception
    // from json::parse.
    const HttpReply r = probe(id);
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
    return json::parse(r.body);
  }

  // The order of these members matters: state_ is built from dir_ in its own initialiser, and
  // destruction runs backwards, so the client and then the server go before the state, and dir_
  // goes last.
  halvane_test::TempDir dir_;
  std::shared_ptr<halvane::AppState> state_ = halvane_test::make_app_state(dir_);
  ScriptedTools tools_;
  std::unique_ptr<halvane_test::TestServer> server_;
  std::unique_ptr<halvane_test::TestClient> client_;
};

// Checks the form HH:MM:SS and not a real time of day: "29:59:69" would match as well. regex_match
// needs the whole text to fit, so a date in front or a fraction behind is rejected.
bool clock_text(const json& v) {
  static const std::regex kClock("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]");
  return v.is_string() && std::regex_match(v.get<std::string>(), kClock);
}

// Ids are compared exactly: against the one channel "aa", an unknown id, a different case and a
// trailing space are each refused, and the error quotes the id after URL decoding.
TEST_F(ChannelProbe, UnknownIdsAreRefusedByteForByte) {
  settings(R"({"channels":[{"id":"aa","kind":"sim"}]})");
  for (const char* id : {"x", "AA", "aa%20"}) {
    const HttpReply r = probe(id);
    EXPECT_EQ(r.status, 404u) << id;
    // The std::string makes this a comparison of characters; two const char* would be compared by
    // address. For "aa%20" the expected message holds "aa " with its space, for the others the id
    // as sent.
    EXPECT_EQ(r.body, fmt::format(R"({{"error":"找不到通道「{}」"}})",
                                  id == std::string("aa%20") ? "aa " : id));
  }
  // With no channel configured, the implicit simulator is in force.
  settings("{}");
  EXPECT_EQ(probed("default_sim")["endpoint"], "内置仿真");
  // "aa" was configured until the settings were replaced just above, so this 404 shows that
  // nothing of the former channel list lives on.
  EXPECT_EQ(probe("aa").status, 404u);
}

TEST_F(ChannelProbe, ASimulatorChannelAnswersTheFixedReplyEvenWhenDisabled) {
  settings(R"({"channels":[{"id":"s1","kind":"sim","enabled":false}]})");
  const HttpReply r = probe("s1");
  ASSERT_EQ(r.status, 200u) << r.body;
  // ordered_json keeps the members in the order they were sent; plain json sorts its keys, and the
  // check of the key order below would lose its meaning.
  const auto j = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"channel_id", "online", "latency_ms", "endpoint",
                                            "version", "time", "message", "tag_count", "tags"}));
  EXPECT_EQ(j["channel_id"], "s1");
  EXPECT_EQ(j["online"], true);
  EXPECT_EQ(j["endpoint"], "内置仿真");
  EXPECT_EQ(j["version"], "0.2.0");
  EXPECT_TRUE(clock_text(j["time"])) << j["time"];
  EXPECT_EQ(j["message"], "内置工业仿真通道运行正常（只读）");
  EXPECT_EQ(j["tag_count"], 0);
  EXPECT_EQ(j["tags"], json::array());
  // The value differs from run to run, so the type alone is checked: a whole number without sign.
  EXPECT_TRUE(j["latency_ms"].is_number_unsigned());
}

// Covers a gateway that answers and one that cannot be reached. Both give a 200, which probed()
// checks; the difference lies in online, message and tags.
TEST_F(ChannelProbe, AGatewayChannelReportsWhatTheGatewayProbeFound) {
  halvane_test::FakeUltoGateway gw;
  gw.set_default("/v1/ulto/base/heartbeat", ScriptedReply::json(R"({"time":"12:00:00"})"));
  gw.set_default("/v1/ulto/base/info", ScriptedReply::json(R"({"version":"3.1"})"));
  // One device with two variables, T1 and T2, while the inner variables read below are an empty
  // object: together they make the count of 2 in the message and in tag_count.
  gw.set_default("/v1/ulto/base/config/read",
                 ScriptedReply::json(R"({"device_params":[{"pName":"A","proName":"s7",)"
                                     R"("variables":[{"vName":"T1"},{"vName":"T2"}]}]})"));
  gw.set_default("/v1/ulto/base/innervariable/config/read", ScriptedReply::json("{}"));
  const std::string bare = gw.base_url().substr(std::string("http://").size());
  settings(fmt::format(
      R"({{"channels":[{{"id":"gw1","kind":"ulto","params":{{"base_url":" {} "}}}}]}})", bare));
  const json j = probed("gw1");
  EXPECT_EQ(j["channel_id"], "gw1");
  EXPECT_EQ(j["online"], true);
  EXPECT_EQ(j["endpoint"], gw.base_url());
  EXPECT_EQ(j["message"], "ULTO 在线（共发现 2 个只读点位）");
  EXPECT_EQ(j["tag_count"], 2);
  // Has to be fatal: j is const, and indexing a const json array past its end is undefined
  // behaviour.
  ASSERT_EQ(j["tags"].size(), 2u);
  EXPECT_EQ(j["tags"][1]["tag"], "T2");

  // No one listens on this port, so the connection fails. The address is given under ulto_url this
  // time, where the first channel used base_url, and the endpoint gets its scheme in the same way.
  const unsigned short closed = halvane_test::closed_local_port();
  settings(fmt::format(
      R"({{"channels":[{{"id":"gw2","kind":"ulto","params":{{"ulto_url":"127.0.0.1:{}"}}}}]}})",
      closed));
  const json down = probed("gw2");
  EXPECT_EQ(down["online"], false);
  EXPECT_EQ(down["endpoint"], fmt::format("http://127.0.0.1:{}", closed));
  // The prefix alone is compared; the cause that follows it is left open.
  EXPECT_TRUE(down["message"].get<std::string>().starts_with("通讯断开或超时："))
      << down["message"];
  EXPECT_EQ(down["tags"], json::array());
}

// "online|message|version|time|endpoint|tag_count" of a plugin probe reply.
std::string shown(const json& j) {
  // Also checks types, since get<>() throws when a member is of the wrong kind. Empty members
  // leave adjacent bars: "true|连接正常|||modbus_tcp|1" has neither version nor time. tag_count must
  // stay last, because BrowseFailuresOnlyEmptyThePointList cuts it off at the last bar.
  return fmt::format("{}|{}|{}|{}|{}|{}", j["online"].get<bool>(), j["message"].get<std::string>(),
                     j["version"].get<std::string>(), j["time"].get<std::string>(),
                     j["endpoint"].get<std::string>(), j["tag_count"].get<std::uint64_t>());
}

// Covers how a parsed answer is read. Online needs the JSON value true; "true" and 1 count as
// offline. A detail member hides message even when it is null, and a null or non-text value gives
// the default words for the online state, whereas an empty detail stays empty.
TEST_F(ChannelProbe, APluginProbeAnswerBecomesTheReply) {
  tools_.set("browse", ToolOutcome::text(std::string(R"({"tags":[)") + kPoint + "]}"));
  const struct {
    const char* name;
    std::string answer;  // the probe tool's text
    // Decides the endpoint. A text host gives host:port, where port may be 5020 or "5020", and a
    // missing, negative or fractional port becomes 502. Without a text host the driver's protocol
    // is shown, even if a port is given: {"host":5,"port":5020} ends as modbus_tcp.
    std::string params;
    std::string want;
  } rows[] = {
      {"online alone", R"({"online":true})", "{}", "true|连接正常|||modbus_tcp|1"},
      {"empty answer", "{}", "{}", "false|设备未连通|||modbus_tcp|1"},
      {"a present detail hides message", R"({"online":false,"detail":null,"message":"x"})", "{}",
       "false|设备未连通|||modbus_tcp|1"},
      {"empty detail stays empty", R"({"online":true,"detail":""})", "{}", "true||||modbus_tcp|1"},
      {"detail text", R"({"online":false,"detail":"PLC 掉线","message":"x"})", "{}",
       "false|PLC 掉线|||modbus_tcp|1"},
      {"online as a text", R"({"online":"true"})", "{}", "false|设备未连通|||modbus_tcp|1"},
      {"online as a number", R"({"online":1})", "{}", "false|设备未连通|||modbus_tcp|1"},
      {"message and version", R"({"online":true,"message":"ok","version":"1.2"})", "{}",
       "true|ok|1.2||modbus_tcp|1"},
      {"message no text, empty version, a time",
       R"({"online":true,"message":5,"version":"","time":"09:30:00"})", "{}",
       "true|连接正常||09:30:00|modbus_tcp|1"},
      {"answer not an object", "[true]", "{}", "false|设备未连通|||modbus_tcp|1"},
      {"host without port", R"({"online":true})", R"({"host":"10.0.0.9"})",
       "true|连接正常|||10.0.0.9:502|1"},
      {"port as a text", R"({"online":true})", R"({"host":"h","port":"5020"})",
       "true|连接正常|||h:502|1"},
      {"port as a number", R"({"online":true})", R"({"host":"h","port":5020})",
       "true|连接正常|||h:5020|1"},
      {"negative port", R"({"online":true})", R"({"host":"h","port":-1})",
       "true|连接正常|||h:502|1"},
      {"fractional port", R"({"online":true})", R"({"host":"h","port":5020.5})",
       "true|连接正常|||h:502|1"},
      {"host not a text", R"({"online":true})", R"({"host":5,"port":5020})",
       "true|连接正常|||modbus_tcp|1"},
      {"params not an object", R"({"online":true})", R"(["h"])", "true|连接正常|||modbus_tcp|1"},
  };
  // Script and settings are replaced before each request, so one server serves the whole table and
  // no row depends on the one before it.
  for (const auto& row : rows) {
    tools_.set("probe", ToolOutcome::text(row.answer));
    plugin_channel(row.params);
    const json j = probed("plc1");
    EXPECT_EQ(shown(j), row.want) << row.name;
    EXPECT_EQ(j["channel_id"], "plc1") << row.name;
  }
  // An offline answer was browsed like the others.
  EXPECT_EQ(tools_.calls_of("browse").size(), std::size(rows));
}

// Once the probe call fails or its answer cannot be read, the reply takes its message from the
// error: one prefix for a failed call, one for an unreadable result, one for a plugin that cannot
// be used. Version and time are empty and the count is 0.
TEST_F(ChannelProbe, AFailedPluginProbeIsA200WithTheDriverErrorAndNoBrowse) {
  tools_.set("browse", ToolOutcome::text(std::string(R"({"tags":[)") + kPoint + "]}"));
  // Already a full sentence for the user; it must appear word for word behind the prefix.
  const std::string recovering = "插件「m」正在故障恢复，3 秒后自动重试（最近错误：x）";
  const struct {
    const char* name;
    // The second argument of text() flags the result as a tool error. Its text is empty here, so
    // the expected message ends right after the colon.
    ToolOutcome probe;
    const char* plugin;  // the channel's plugin_id member
    std::string want;
  } rows[] = {
      {"call failure passed on unchanged", ToolOutcome::failure(recovering), R"("plugin_id":"m",)",
       "false|通讯断开或超时：" + recovering + "|||chan_proto|0"},
      {"result flagged as an error", ToolOutcome::text("", true), R"("plugin_id":"m",)",
       "false|通讯断开或超时：|||chan_proto|0"},
      {"text that is no JSON", ToolOutcome::text("oops"), R"("plugin_id":"m",)",
       "false|协议解析失败：解析驱动插件返回 JSON 失败：expected value at line 1 column 1|||chan_"
       "proto|0"},
      {"result without text", ToolOutcome::value(quarn_core::json::Object{}), R"("plugin_id":"m",)",
       "false|协议解析失败：驱动插件返回缺少文本内容|||chan_proto|0"},
      {"plugin not installed", ToolOutcome::text(R"({"online":true})"), R"("plugin_id":"s7",)",
       "false|驱动配置无效：驱动插件「s7」未安装或已停用|||chan_proto|0"},
      {"plugin id compared exactly", ToolOutcome::text(R"({"online":true})"), R"("plugin_id":"M",)",
       "false|驱动配置无效：驱动插件「M」未安装或已停用|||chan_proto|0"},
  };
  for (const auto& row : rows) {
    tools_.set("probe", row.probe);
    // The params name a host, yet each expected endpoint is chan_proto: after a failure the reply
    // shows the channel's own protocol and neither the host nor the driver's protocol.
    plugin_channel(R"({"host":"10.0.0.9"})", 2500, row.plugin);
    EXPECT_EQ(shown(probed("plc1")), row.want) << row.name;
  }
  // Browse was scripted with a valid point, so an empty call log, and not just a count of 0,
  // proves that it was skipped in each row.
  EXPECT_TRUE(tools_.calls_of("browse").empty());

  // A disabled plugin is not called at all.
  const auto before = tools_.calls().size();
  // The script below would answer online, so a reply of false together with an unchanged number of
  // calls shows that the host refused before reaching the plugin. The message is the same as for a
  // plugin that is not installed.
  ASSERT_TRUE(state_->plugins->records().store_enabled("m", false));
  tools_.set("probe", ToolOutcome::text(R"({"online":true})"));
  plugin_channel();
  EXPECT_EQ(shown(probed("plc1")),
            "false|驱动配置无效：驱动插件「m」未安装或已停用|||chan_proto|0");
  EXPECT_EQ(tools_.calls().size(), before);
}

// A missing plugin_id is an error of the request and gives a 400, unlike an unknown plugin_id,
// which stays inside a 200 as an offline reply. The empty fragment removes the member from the
// settings altogether.
TEST_F(ChannelProbe, APluginChannelWithoutPluginIdIsRefused) {
  plugin_channel("{}", 2500, "");
  const HttpReply r = probe("plc1");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, R"({"error":"通道缺少 plugin_id"})");
  EXPECT_TRUE(tools_.calls().empty());
}

TEST_F(ChannelProbe, ProbeAndBrowseGetTheSameArgumentsAndTimeOut) {
  tools_.set("probe", ToolOutcome::text(R"({"online":true})"));
  tools_.set("browse", ToolOutcome::text(R"({"tags":[]})"));
  const struct {
    unsigned timeout_ms;
    // The plugin gets the channel's time-out but at least one second: 500 is raised to 1000, while
    // 1001 passes unchanged, so the value is not rounded to whole seconds.
    std::chrono::milliseconds want;
  } rows[] = {{500, 1000ms}, {1000, 1000ms}, {1001, 1001ms}, {2500, 2500ms}};
  // Stored params in any key order; the plugin receives a JSON map.
  const std::string params = R"({"z":1,"host":"h","a":{"y":[2,{"c":3,"b":4}],"x":null}})";
  // Keys are sorted at each level, also inside the array, where {"c":3,"b":4} becomes
  // {"b":4,"c":3}. The array keeps its own order and the null member x is kept.
  const std::string sent = R"({"params":{"a":{"x":null,"y":[2,{"b":4,"c":3}]},"host":"h","z":1}})";
  for (const auto& row : rows) {
    // The call log grows over the rows, so this row's probe sits at index before and its browse at
    // before + 1.
    const auto before = tools_.calls().size();
    plugin_channel(params, row.timeout_ms);
    (void)probed("plc1");
    const auto calls = tools_.calls();
    // Fatal, because the lines below index both calls.
    ASSERT_EQ(calls.size(), before + 2) << row.timeout_ms;
    EXPECT_EQ(calls[before].tool, "probe");
    EXPECT_EQ(calls[before + 1].tool, "browse");
    for (std::size_t i = before; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].plugin_id, "m");
      EXPECT_EQ(calls[i].arguments, sent);
      EXPECT_EQ(calls[i].timeout, row.want) << row.timeout_ms;
    }
  }
}

// The browse answer is taken as a whole or not at all. Whatever goes wrong with it, the reply
// stays online with the probe's message and version, and the list is empty.
TEST_F(ChannelProbe, BrowseFailuresOnlyEmptyThePointList) {
  tools_.set("probe", ToolOutcome::text(R"({"online":true,"version":"1.0"})"));
  // Lacks "source". Its row puts it behind the valid kPoint and expects [], so one bad point
  // discards the good ones too.
  const std::string seven =
      R"({"tag":"a","device":"","protocol":"","address":"","desc":"","data_type":"","unit":""})";
  // Holds all eight keys, with "tag" given twice; the repetition alone makes it invalid.
  const std::string repeated =
      R"({"tag":"a","tag":"b","device":"","protocol":"","address":"","desc":"","data_type":"","unit":"","source":""})";
  const struct {
    const char* name;
    ToolOutcome browse;
    std::string tags;  // compact `tags` of the reply
  } rows[] = {
      {"object form", ToolOutcome::text(std::string(R"({"tags":[)") + kPoint + "]}"),
       R"([{"tag":"T1","device":"D","protocol":"p","address":"40001","desc":"温度","data_type":"float","unit":"℃","source":"device"}])"},
      {"array form", ToolOutcome::text(R"({"tags":[["a","b","c","d","e","f","g","h"]]})"),
       R"([{"tag":"a","device":"b","protocol":"c","address":"d","desc":"e","data_type":"f","unit":"g","source":"h"}])"},
      {"call failure", ToolOutcome::failure("调用 browse 超时（2500 毫秒）"), "[]"},
      {"flagged as an error", ToolOutcome::text("{}", true), "[]"},
      {"no tags", ToolOutcome::text(R"({"points":[]})"), "[]"},
      {"a point with seven keys",
       ToolOutcome::text(std::string(R"({"tags":[)") + kPoint + "," + seven + "]}"), "[]"},
      {"a repeated key", ToolOutcome::text(R"({"tags":[)" + repeated + "]}"), "[]"},
  };
  for (const auto& row : rows) {
    tools_.set("browse", row.browse);
    plugin_channel();
    const json j = probed("plc1");
    // Both sides are dumped from plain json, which sorts keys, so the values are compared and the
    // member order is not.
    EXPECT_EQ(j["tags"].dump(), json::parse(row.tags).dump()) << row.name;
    EXPECT_EQ(j["tag_count"], j["tags"].size()) << row.name;
    // Drops the count, which differs between the rows, and compares the rest with a single text.
    EXPECT_EQ(shown(j).substr(0, shown(j).rfind('|')), "true|连接正常|1.0||modbus_tcp") << row.name;
  }
}

// Browse is scripted with a valid point although the driver does not declare it. Had it been
// called, the count would be 1; the probe itself still succeeds, as the endpoint modbus_tcp shows.
TEST_F(ChannelProbe, APluginWithoutBrowseIsNotBrowsed) {
  install_plugin(false);
  tools_.set("probe", ToolOutcome::text(R"({"online":true})"));
  tools_.set("browse", ToolOutcome::text(std::string(R"({"tags":[)") + kPoint + "]}"));
  plugin_channel();
  const json j = probed("plc1");
  EXPECT_EQ(shown(j), "true|连接正常|||modbus_tcp|0");
  EXPECT_EQ(j["tags"], json::array());
  EXPECT_TRUE(tools_.calls_of("browse").empty());
}

// The delay sits in the probe call while browse answers at once. There is a lower bound alone,
// since a slow machine may add any amount on top of the 50 ms.
TEST_F(ChannelProbe, LatencyCoversThePluginsTime) {
  tools_.set("probe", ToolOutcome::text(R"({"online":true})").delayed(50ms));
  tools_.set("browse", ToolOutcome::text(R"({"tags":[]})"));
  plugin_channel();
  EXPECT_GE(probed("plc1")["latency_ms"].get<std::uint64_t>(), 50u);
}

}  // namespace
