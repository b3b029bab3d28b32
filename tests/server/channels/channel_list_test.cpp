// GET /api/channels over the real router on loopback: the channels in force
// with their live health, the protocol catalogue as the plugin host changes,
// and the fixed members of the reply.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugins/host/plugin_host.hpp"
#include "server/support/router_harness.hpp"
#include "server/routes/app_router.hpp"
#include "server/app_state.hpp"
#include "server/runtime/collect_channel.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "support/app/make_app_state.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"
#include "support/plugins/plugin_folders.hpp"

namespace {

using halvane::runtime::ChannelRuntime;
using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;
using quarn_plugins::host::DriverSpec;
using quarn_plugins::host::InstalledPlugin;
using quarn_plugins::host::PluginHost;
using ordered = nlohmann::ordered_json;

// Compared as text with the dumped catalogue, so a reordered key or an added space fails just as a
// changed value does.
const std::string kSimEntry =
    R"({"kind":"sim","protocol":"sim","display_name":"内置工业仿真","description":)"
    R"("无需外部设备即可按工艺物理规律生成实时值与趋势，适合建模演示与离线演练。",)"
    R"("conn_params":[],"data_types":["float","int","bool","string"],"address_rule":)"
    R"({"pattern":"","hint":"内置仿真模式按点位名称自动生成仿真数据，地址可留空。",)"
    R"("required":false},"supports_browse":false})";
// The required base_url parameter and the browse flag set this entry apart from the simulator's.
// Both entries stand in the catalogue whether or not a channel uses them.
const std::string kUltoEntry =
    R"({"kind":"ulto","protocol":"ulto","display_name":"ULTO 采集网关（只读）","description":)"
    R"("通过标准 HTTP 只读接口接入现场 ULTO 采集网关，支持探活与点位清单浏览。",)"
    R"("conn_params":[{"key":"base_url","label":"ULTO 地址","type":"string","required":true,)"
    R"("default":"http://192.168.1.100:6700","hint":"例如 http://192.168.1.100:6700"}],)"
    R"("data_types":["float","int","bool","string"],"address_rule":)"
    R"({"pattern":"","hint":"ULTO 默认按点位变量名直读，地址字段用于记录 PLC 寄存器备忘（可选）。",)"
    R"("required":false},"supports_browse":true})";

// Tests that go over HTTP call start() first; those that read the runtime directly can do without
// it. Both ways see the one state_.
class ChannelList : public ::testing::Test {
 protected:
  void start(bool with_host = true) {
    // Without, the state's own host, which has no plugins.
    if (with_host) state_->plugins = host_;
    // Built from state_ as it is now, and before the client, which needs the port.
    server_ = std::make_unique<halvane_test::TestServer>(halvane::routes::app_service(state_));
    client_ = std::make_unique<halvane_test::TestClient>(server_->port());
  }

  // The reply body, parsed with its key order kept.
  ordered get() {
    // A wrong status or type is recorded but does not stop the test here, since a fatal assertion
    // needs a void function. parse() then throws if the body is not JSON.
    const auto reply = client_->request("GET", "/api/channels");
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    return ordered::parse(reply.body);
  }

  // Must stay ahead of state_, which is built from it. Derived fixtures also use its path.
  halvane_test::TempDir dir_;
  // A separate handle on the host, so plugins can be switched behind the running server.
  std::shared_ptr<PluginHost> host_ = halvane_test::temp_host();
  std::shared_ptr<halvane::AppState> state_ = halvane_test::make_app_state(dir_);
  std::unique_ptr<halvane_test::TestServer> server_;
  std::unique_ptr<halvane_test::TestClient> client_;
};

// Reads the keys in reply order, so the tests can hold the reply to a fixed sequence and not just
// to a set of names.
std::vector<std::string> keys(const ordered& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

TEST_F(ChannelList, WithoutSettingsTheImplicitSimulatorAndTheBuiltInProtocolsAreShown) {
  for (const bool with_host : {true, false}) {
    SCOPED_TRACE(with_host ? "empty plugin host" : "no plugin host");
    start(with_host);
    const ordered body = get();
    EXPECT_EQ(keys(body),
              (std::vector<std::string>{"channels", "healths", "protocols", "default_channel_id",
                                        "allowed_poll_intervals_ms", "read_only"}));
    // Stops before the indexing below if the implicit simulator is missing.
    ASSERT_EQ(body["channels"].size(), 1u);
    EXPECT_EQ(body["channels"][0]["id"], "default_sim");
    EXPECT_EQ(body["channels"][0]["kind"], "sim");
    ASSERT_EQ(body["healths"].size(), 1u);
    EXPECT_EQ(body["healths"][0]["id"], "default_sim");
    EXPECT_EQ(body["healths"][0]["online"], true);
    EXPECT_EQ(body["default_channel_id"], "default_sim");
    // No plugin adds an entry here, so the catalogue is exactly the two built-ins in this order.
    EXPECT_EQ(body["protocols"].dump(), "[" + kSimEntry + "," + kUltoEntry + "]");
    EXPECT_EQ(body["allowed_poll_intervals_ms"].dump(), "[100,500,1000,2000,5000,10000]");
    EXPECT_EQ(body["read_only"], true);
  }
}

// `id` is used for both the id and the name, so it is copied and not moved. The name gets a prefix
// to keep the two apart in the checks.
ChannelConfig channel(std::string id, ChannelKind kind, bool enabled) {
  ChannelConfig c;
  c.id = id;
  c.name = "名-" + id;
  c.kind = kind;
  c.enabled = enabled;
  // Anything that is neither simulator nor gateway gets modbus_tcp, which fits the plugin id set
  // on the next line for plugin_driver.
  c.protocol = kind == ChannelKind::sim ? "sim" : kind == ChannelKind::ulto ? "ulto" : "modbus_tcp";
  if (kind == ChannelKind::plugin_driver) c.plugin_id = "modbus";
  return c;
}

// A record as earlier reads might have left it. The values differ from one another and from the
// defaults, so a missing or swapped figure is noticed.
ChannelRuntime live(bool online, std::optional<std::string> err) {
  ChannelRuntime s;
  s.online = online;
  s.last_ok_at = "2024-03-15 08:30:00";
  s.last_err = std::move(err);
  s.last_rtt_ms = 12;
  s.avg_rtt_ms = 10;
  s.consecutive_failures = 3;
  s.total_polls = 40;
  s.total_errors = 5;
  // The settings the record was made for are not shown.
  s.fingerprint = "stale";
  return s;
}

TEST_F(ChannelList, HealthsFollowTheChannelsInForceAndTheirLiveRecords) {
  start();
  // Deliberately outside the allowed list, which must come back unchanged at the end of this test.
  state_->runtime->config.write()->poll_interval_ms = 60000;
  // Replaces the whole list, so the order given here is the order expected in `channels` and
  // `healths`.
  state_->runtime->config.write()->channels = {
      channel("sim-on", ChannelKind::sim, true),
      channel("sim-off", ChannelKind::sim, false),
      channel("gw-live", ChannelKind::ulto, true),
      channel("gw-none", ChannelKind::ulto, true),
      channel("plc-off", ChannelKind::plugin_driver, false),
      channel("plc-down", ChannelKind::plugin_driver, true),
  };
  {
    // The lock ends with this block. Held across get(), it would keep the handler away from the
    // records it has to read.
    auto status = state_->runtime->channel_status.lock();
    (*status)["sim-off"] = live(true, std::nullopt);
    (*status)["gw-live"] = live(true, std::nullopt);
    (*status)["plc-off"] = live(true, std::nullopt);
    (*status)["plc-down"] = live(false, "连接超时");
  }

  // What one health should show; has_record decides between the figures of live() and the empty
  // defaults.
  struct Row {
    std::string id;
    bool online;
    bool has_record;
    std::optional<std::string> last_err;
  };
  // The pairs isolate one cause each. sim-on and gw-none both lack a record, yet only the
  // simulator is online. sim-off and plc-off have records that say online, but the channels are
  // disabled and so offline.
  const std::vector<Row> rows = {
      {"sim-on", true, false, std::nullopt},  {"sim-off", false, true, std::nullopt},
      {"gw-live", true, true, std::nullopt},  {"gw-none", false, false, std::nullopt},
      {"plc-off", false, true, std::nullopt}, {"plc-down", false, true, "连接超时"},
  };
  const ordered body = get();
  // Checked first because the loop indexes both arrays by row.
  ASSERT_EQ(body["channels"].size(), rows.size());
  ASSERT_EQ(body["healths"].size(), rows.size());
  // A gateway channel that is on comes before the simulators as the fallback.
  EXPECT_EQ(body["default_channel_id"], "gw-live");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const ordered& h = body["healths"][i];
    SCOPED_TRACE(row.id);
    EXPECT_EQ(body["channels"][i]["id"], row.id);
    EXPECT_EQ(h["id"], row.id);
    EXPECT_EQ(h["name"], "名-" + row.id);
    // Only the ids ending in "-off" were built disabled, so the id itself tells the expected
    // value.
    EXPECT_EQ(h["enabled"], row.id.find("-off") == std::string::npos);
    EXPECT_EQ(h["online"], row.online);
    EXPECT_EQ(h["last_ok_at"], row.has_record ? "2024-03-15 08:30:00" : "");
    EXPECT_EQ(h["total_polls"], row.has_record ? 40 : 0);
    EXPECT_EQ(h["consecutive_failures"], row.has_record ? 3 : 0);
    // The key itself is absent when there is no error, so contains() is tested before the value.
    EXPECT_EQ(h.contains("last_err"), row.last_err.has_value());
    if (row.last_err) {
      EXPECT_EQ(h["last_err"], *row.last_err);
    }
    EXPECT_EQ(h.contains("plugin_id"), row.id.starts_with("plc"));
  }
  // plc-down is used because it has a plugin and an error; for the other rows at least one of
  // these optional keys would be missing.
  EXPECT_EQ(keys(body["healths"][5]),
            (std::vector<std::string>{"id", "name", "kind", "protocol", "plugin_id", "enabled",
                                      "online", "last_ok_at", "last_err", "last_rtt_ms",
                                      "avg_rtt_ms", "consecutive_failures", "total_polls",
                                      "total_errors", "tag_count", "proactive_count",
                                      "reactive_count", "on_demand_count", "idle_count"}));
  EXPECT_EQ(body["allowed_poll_intervals_ms"].dump(), "[100,500,1000,2000,5000,10000]");
}

// The id also goes into the names, so an entry built from the wrong plugin would be visible in the
// dumped text.
InstalledPlugin driver_plugin(std::string id, std::optional<bool> setting, std::string protocol) {
  DriverSpec spec;
  spec.protocol = protocol;
  spec.probe = "probe";
  // These are tool names for the host. The dumped entry below must not contain them, and browse
  // alone does not turn supports_browse on.
  spec.read = "read";
  spec.browse = "browse";
  spec.protocol_meta.protocol = std::move(protocol);
  spec.protocol_meta.display_name = "驱动 " + id;
  return {id, "插件 " + id, setting, InstalledPlugin::Manifest{std::move(spec)}};
}

// Keeps just enough to identify an entry. A plugin that offers ulto gives
// "plugin_driver:c-dup:ulto" and so stays distinct from "ulto:-:ulto".
std::vector<std::string> listed(const ordered& body) {
  std::vector<std::string> out;
  for (const auto& p : body["protocols"])
    out.push_back(p["kind"].get<std::string>() + ":" + p.value("plugin_id", std::string("-")) +
                  ":" + p["protocol"].get<std::string>());
  return out;
}

TEST_F(ChannelList, EnabledDriverPluginsFollowTheBuiltInsAndChangesShowAtOnce) {
  // The three drivers cover the three settings: none stored counts as enabled, false hides the
  // protocol, true shows it.
  host_->records().install(driver_plugin("b-modbus", std::nullopt, "modbus_tcp"));
  host_->records().install(driver_plugin("a-s7", false, "s7"));
  host_->records().install(driver_plugin("c-dup", true, "ulto"));
  // Here the manifest is present but has no driver; in the next plugin the manifest itself is
  // absent. Both are left out of the catalogue.
  host_->records().install(
      {"d-tool", "工具", std::nullopt, InstalledPlugin::Manifest{std::nullopt}});
  host_->records().install({"e-bare", "无清单", std::nullopt, std::nullopt});
  start();

  const ordered first = get();
  EXPECT_EQ(listed(first), (std::vector<std::string>{"sim:-:sim", "ulto:-:ulto",
                                                     "plugin_driver:b-modbus:modbus_tcp",
                                                     "plugin_driver:c-dup:ulto"}));
  // Tool names stay out; the description is inline and unchanged.
  EXPECT_EQ(first["protocols"][2].dump(),
            R"({"kind":"plugin_driver","plugin_id":"b-modbus","plugin_name":"插件 b-modbus",)"
            R"("protocol":"modbus_tcp","display_name":"驱动 b-modbus","description":"",)"
            R"("conn_params":[],"data_types":[],"address_rule":null,"supports_browse":false})");

  // No restart between the two reads, so a catalogue cached at start-up would fail the next check.
  ASSERT_TRUE(host_->records().store_enabled("a-s7", true));
  ASSERT_TRUE(host_->records().store_enabled("b-modbus", false));
  EXPECT_EQ(listed(get()),
            (std::vector<std::string>{"sim:-:sim", "ulto:-:ulto", "plugin_driver:a-s7:s7",
                                      "plugin_driver:c-dup:ulto"}));
}

using quarn_core::tag_table::CollectPolicy;

// With the default auto_ the tag itself asks for no particular mode, and the planner has to find
// one from how the tag is used.
quarn_core::tag_table::TagDef io_tag(std::string name, std::string channel_id,
                                     CollectPolicy mode = CollectPolicy::auto_) {
  auto t = halvane_test::tag_named(std::move(name));
  t.channel_id = std::move(channel_id);
  t.collect_mode = mode;
  return t;
}

// A project whose tags the planner spreads over the channels in every mode:
// the plugin channel reads one tag per mode, the gateway one shown on the
// screen and one an alarm rule watches, the simulator none.
class ChannelListCounts : public ChannelList {
 protected:
  // Runs after project_ has been initialised, so the files can be written here. It does not start
  // a server, which leaves that choice to each test.
  ChannelListCounts() {
    state_->runtime->config.write()->channels = {
        channel("plc", ChannelKind::plugin_driver, true),
        channel("gw", ChannelKind::ulto, true),
        channel("sim", ChannelKind::sim, true),
    };
    // P1 to P3 each fix their mode. P4 is left on auto_ and appears in no screen or rule, so it
    // ends up idle. G1 and G2 are on auto_ too, but the screen and the rule below use them.
    project_.tags({io_tag("P1", "plc", CollectPolicy::proactive),
                   io_tag("P2", "plc", CollectPolicy::reactive),
                   io_tag("P3", "plc", CollectPolicy::on_demand), io_tag("P4", "plc"),
                   io_tag("G1", "gw"), io_tag("G2", "gw")});
    project_.screen(halvane_test::ScreenBuilder("main").unit("u1", "泵", {"G1"}));
    project_.alarms({halvane_test::rule_on("r1", "G2")});
    // History and OEE are written empty, so they give no tag a further use that could change the
    // counts.
    project_.history({});
    project_.oee({});
  }

  // "tag_count proactive reactive on_demand idle" of each channel, in order.
  std::vector<std::string> counts() {
    std::vector<std::string> out;
    // Takes the list straight from the runtime, without HTTP, so the counts can be tested before
    // or without start().
    for (const auto& h : halvane::runtime::channel_list(*state_->runtime)) {
      out.push_back(fmt::format("{}:{} {} {} {} {}", h.id, h.tag_count, h.proactive_count,
                                h.reactive_count, h.on_demand_count, h.idle_count));
    }
    return out;
  }

  // Writes into the data directory of state_, where the runtime finds the project. As a member of
  // the derived class it is initialised after dir_.
  halvane_test::ProjectDir project_{dir_.data_dir()};
};

TEST_F(ChannelListCounts, EachChannelCountsTheTagsPlannedThroughItByMode) {
  // The first number is the total and the rest are its parts: plc has 4 = 1 + 1 + 1 + 1, gw has 2
  // = 1 + 1 + 0 + 0. The simulator has no tags and is still listed, with zeros.
  EXPECT_EQ(counts(), (std::vector<std::string>{"plc:4 1 1 1 1", "gw:2 1 1 0 0", "sim:0 0 0 0 0"}));

  start();
  const ordered body = get();
  ASSERT_EQ(body["healths"].size(), 3u);
  const ordered& plc = body["healths"][0];
  EXPECT_EQ(plc["tag_count"], 4);
  // Every tag falls under exactly one mode, so the four counts add up to tag_count.
  EXPECT_EQ(plc["proactive_count"].get<int>() + plc["reactive_count"].get<int>() +
                plc["on_demand_count"].get<int>() + plc["idle_count"].get<int>(),
            4);
  EXPECT_EQ(body["healths"][1]["proactive_count"], 1);
  EXPECT_EQ(body["healths"][1]["reactive_count"], 1);
}

TEST_F(ChannelListCounts, AnUnreadableTagTableGivesNoCountsButTheLiveFigures) {
  (*state_->runtime->channel_status.lock())["plc"] = live(false, "连接超时");
  // An unfinished object, so the table exists but cannot be parsed.
  project_.raw("project/tags.json", "{");
  // Names the screens and rules use are planned even without a table.
  std::filesystem::remove_all(project_.project() / "screens");
  // Replaces the rule on G2. With the screens gone as well, no name is left to plan.
  project_.alarms({});
  // The channels are still listed, in the same order, with zeros instead of an error.
  EXPECT_EQ(counts(), (std::vector<std::string>{"plc:0 0 0 0 0", "gw:0 0 0 0 0", "sim:0 0 0 0 0"}));
  const auto list = halvane::runtime::channel_list(*state_->runtime);
  // These come from the record set at the start of the test. Losing the tag table takes away the
  // counts but not the health.
  EXPECT_EQ(list[0].last_err, "连接超时");
  EXPECT_EQ(list[0].total_polls, 40u);
  EXPECT_EQ(list[0].consecutive_failures, 3u);
}

// The records the channel reads leave, as the list shows them.
TEST_F(ChannelListCounts, ReadsShowInTheListAsTheyHappen) {
  auto& rt = *state_->runtime;
  // Taken before any read, as the baseline: no time, no error and no polls.
  const auto before = halvane::runtime::channel_list(rt);
  // Refers into `before`, which therefore has to stay alive. Index 1 is gw, by the order set in
  // the constructor.
  const halvane::runtime::ChannelStatus& gw = before[1];
  EXPECT_EQ(gw.last_ok_at, "");
  EXPECT_FALSE(gw.last_err.has_value());
  EXPECT_EQ(gw.total_polls, 0u);
  EXPECT_EQ(gw.last_rtt_ms, 0u);
  EXPECT_FALSE(gw.online);
  EXPECT_TRUE(before[2].online) << "an enabled simulator is online before any read";

  // The gateway channel fails once and backs off.
  ChannelConfig gateway = channel("gw", ChannelKind::ulto, true);
  // A loopback address chosen to make the read fail without needing any outside network.
  gateway.params = quarn_core::json::Object{
      {"base_url", "http://127.0.0.1:" + std::to_string(halvane_test::closed_local_port())}};
  // The same settings go into the runtime and to collect_channel below, so the read and the list
  // speak of the same channel.
  rt.config.write()->channels[1] = gateway;
  const std::vector<std::string> names{"G1"};
  const halvane::runtime::TagIndex none;
  // Runs the coroutine to its end before going on, so the record of the failure is in place when
  // the list is read again.
  ASSERT_FALSE(halvane_test::run_awaitable(
                   halvane::runtime::collect_channel(rt, gateway, names, none, false))
                   .has_value());
  const auto after = halvane::runtime::channel_list(rt);
  EXPECT_FALSE(after[1].online);
  ASSERT_TRUE(after[1].last_err.has_value());
  // Only the start of the message is fixed, because the text after it depends on the cause of the
  // failure.
  EXPECT_TRUE(after[1].last_err->starts_with("通讯断开或超时：")) << *after[1].last_err;
  // One failed read gives one consecutive failure and one error in total.
  EXPECT_EQ(after[1].consecutive_failures, 1u);
  EXPECT_EQ(after[1].total_errors, 1u);
  // The plan is not affected by the failure: G1 and G2 still count for the channel although it is
  // offline.
  EXPECT_EQ(after[1].tag_count, 2u);
}

}  // namespace
