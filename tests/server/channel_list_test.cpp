// GET /api/channels over the real router on loopback: the channels in force
// with their live health, the protocol catalogue as the plugin host changes,
// and the fixed members of the reply.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugins/host/plugin_host.hpp"
#include "router_harness.hpp"
#include "server/api/app_router.hpp"
#include "server/app_state.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/app/make_app_state.hpp"
#include "support/temp_dir.hpp"

namespace {

using halvane::runtime::ChannelRuntime;
using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;
using quarn_plugins::host::DriverSpec;
using quarn_plugins::host::InstalledPlugin;
using quarn_plugins::host::PluginHost;
using ordered = nlohmann::ordered_json;

// The catalogue test compares this with dump() output, so key order and the compact form without
// spaces count as much as the values. The adjacent raw literals join into one string.
const std::string kSimEntry =
    R"({"kind":"sim","protocol":"sim","display_name":"内置工业仿真","description":)"
    R"("无需外部设备即可按工艺物理规律生成实时值与趋势，适合建模演示与离线演练。",)"
    R"("conn_params":[],"data_types":["float","int","bool","string"],"address_rule":)"
    R"({"pattern":"","hint":"内置仿真模式按点位名称自动生成仿真数据，地址可留空。",)"
    R"("required":false},"supports_browse":false})";
// Unlike the simulator, this protocol declares one required connection parameter, base_url, and
// can be browsed. It is also compared byte for byte.
const std::string kUltoEntry =
    R"({"kind":"ulto","protocol":"ulto","display_name":"ULTO 采集网关（只读）","description":)"
    R"("通过标准 HTTP 只读接口接入现场 ULTO 采集网关，支持探活与点位清单浏览。",)"
    R"("conn_params":[{"key":"base_url","label":"ULTO 地址","type":"string","required":true,)"
    R"("default":"http://192.168.1.100:6700","hint":"例如 http://192.168.1.100:6700"}],)"
    R"("data_types":["float","int","bool","string"],"address_rule":)"
    R"({"pattern":"","hint":"ULTO 默认按点位变量名直读，地址字段用于记录 PLC 寄存器备忘（可选）。",)"
    R"("required":false},"supports_browse":true})";

// A test arranges host_ and state_, calls start(), then reads with get(). The server works on the
// same state_ the test holds, so a change made after start() reaches the next request.
class ChannelList : public ::testing::Test {
 protected:
  void start(bool with_host = true) {
    // Without, the state's own host, which has no plugins.
    if (with_host) state_->plugins = host_;
    // The server comes first because the client needs its port. A second start() in one test
    // replaces both.
    server_ = std::make_unique<halvane_test::TestServer>(halvane::api::app_service(state_));
    client_ = std::make_unique<halvane_test::TestClient>(server_->port());
  }

  // The reply body, parsed with its key order kept.
  ordered get() {
    // Checks here are EXPECT, not ASSERT, because a fatal assertion cannot return from a function
    // with a result. A body that is not JSON therefore still reaches parse(), which throws and
    // fails the test.
    const auto reply = client_->request("GET", "/api/channels");
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    return ordered::parse(reply.body);
  }

  // Declared first because state_ is built from it, and destroyed last, after the client, the
  // server and the state.
  halvane_test::TempDir dir_;
  // Kept beside the state so that a test can install or switch plugins while the server runs.
  std::shared_ptr<PluginHost> host_ = std::make_shared<PluginHost>();
  std::shared_ptr<halvane::AppState> state_ = halvane_test::make_app_state(dir_);
  std::unique_ptr<halvane_test::TestServer> server_;
  std::unique_ptr<halvane_test::TestClient> client_;
};

// Gives the keys in the order of the reply. This works only because `ordered` keeps insertion
// order; plain nlohmann::json would sort them.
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
    // ASSERT, because index 0 below is valid only when the array has an element.
    ASSERT_EQ(body["channels"].size(), 1u);
    EXPECT_EQ(body["channels"][0]["id"], "default_sim");
    EXPECT_EQ(body["channels"][0]["kind"], "sim");
    ASSERT_EQ(body["healths"].size(), 1u);
    EXPECT_EQ(body["healths"][0]["id"], "default_sim");
    EXPECT_EQ(body["healths"][0]["online"], true);
    EXPECT_EQ(body["default_channel_id"], "default_sim");
    // The simulator comes first, then the gateway, and nothing follows them while no plugin is
    // installed.
    EXPECT_EQ(body["protocols"].dump(), "[" + kSimEntry + "," + kUltoEntry + "]");
    EXPECT_EQ(body["allowed_poll_intervals_ms"].dump(), "[100,500,1000,2000,5000,10000]");
    EXPECT_EQ(body["read_only"], true);
  }
}

// Builds a channel whose protocol follows from its kind, for example plugin_driver gives
// "modbus_tcp" and plugin "modbus". No such plugin is installed in the health test, and the
// channel must be listed all the same.
ChannelConfig channel(std::string id, ChannelKind kind, bool enabled) {
  ChannelConfig c;
  c.id = id;
  // The prefix makes the name differ from the id, so a reply that swapped the two would fail.
  c.name = "名-" + id;
  c.kind = kind;
  c.enabled = enabled;
  c.protocol = kind == ChannelKind::sim ? "sim" : kind == ChannelKind::ulto ? "ulto" : "modbus_tcp";
  if (kind == ChannelKind::plugin_driver) c.plugin_id = "modbus";
  return c;
}

// Each number is different, so a reply that took total_polls (40) from consecutive_failures (3)
// would show.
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
  // 60000 is not one of the allowed intervals. The last check of this test shows that the list
  // offered stays the same whatever is in force.
  state_->runtime->config.write()->poll_interval_ms = 60000;
  // Set directly in the runtime, so the channels do not pass through an edit request.
  state_->runtime->config.write()->channels = {
      channel("sim-on", ChannelKind::sim, true),
      channel("sim-off", ChannelKind::sim, false),
      channel("gw-live", ChannelKind::ulto, true),
      channel("gw-none", ChannelKind::ulto, true),
      channel("plc-off", ChannelKind::plugin_driver, false),
      channel("plc-down", ChannelKind::plugin_driver, true),
  };
  {
    // The inner scope releases the lock before get(), since the handler needs these records to
    // answer. Two channels, sim-on and gw-none, get no record on purpose.
    auto status = state_->runtime->channel_status.lock();
    (*status)["sim-off"] = live(true, std::nullopt);
    (*status)["gw-live"] = live(true, std::nullopt);
    (*status)["plc-off"] = live(true, std::nullopt);
    (*status)["plc-down"] = live(false, "连接超时");
  }

  struct Row {
    std::string id;
    bool online;
    bool has_record;
    std::optional<std::string> last_err;
  };
  // An enabled simulator is online without a record, while an enabled gateway without one is
  // offline. A disabled channel is offline even though its record says online, as sim-off and
  // plc-off show. Otherwise the record decides.
  const std::vector<Row> rows = {
      {"sim-on", true, false, std::nullopt},  {"sim-off", false, true, std::nullopt},
      {"gw-live", true, true, std::nullopt},  {"gw-none", false, false, std::nullopt},
      {"plc-off", false, true, std::nullopt}, {"plc-down", false, true, "连接超时"},
  };
  const ordered body = get();
  // The loop uses one index for rows, channels and healths, so the sizes must agree before it
  // starts.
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
    // The ids carry the expectation: the suffix "-off" marks the channels built with enabled =
    // false.
    EXPECT_EQ(h["enabled"], row.id.find("-off") == std::string::npos);
    EXPECT_EQ(h["online"], row.online);
    // The expected figures are those of live(); without a record they are an empty time and zero
    // counts.
    EXPECT_EQ(h["last_ok_at"], row.has_record ? "2024-03-15 08:30:00" : "");
    EXPECT_EQ(h["total_polls"], row.has_record ? 40 : 0);
    EXPECT_EQ(h["consecutive_failures"], row.has_record ? 3 : 0);
    // Without an error the key is left out altogether, not sent as null.
    EXPECT_EQ(h.contains("last_err"), row.last_err.has_value());
    if (row.last_err) {
      EXPECT_EQ(h["last_err"], *row.last_err);
    }
    EXPECT_EQ(h.contains("plugin_id"), row.id.starts_with("plc"));
  }
  // Row 5 is plc-down, the one channel with both a plugin and an error, so both optional keys,
  // plugin_id and last_err, appear in the order checked.
  EXPECT_EQ(keys(body["healths"][5]),
            (std::vector<std::string>{"id", "name", "kind", "protocol", "plugin_id", "enabled",
                                      "online", "last_ok_at", "last_err", "last_rtt_ms",
                                      "avg_rtt_ms", "consecutive_failures", "total_polls",
                                      "total_errors", "tag_count", "proactive_count",
                                      "reactive_count", "on_demand_count", "idle_count"}));
  EXPECT_EQ(body["allowed_poll_intervals_ms"].dump(), "[100,500,1000,2000,5000,10000]");
}

// The setting is the stored switch: true, false, or nullopt when none has been stored.
InstalledPlugin driver_plugin(std::string id, std::optional<bool> setting, std::string protocol) {
  DriverSpec spec;
  // Copied here because the parameter is moved from below.
  spec.protocol = protocol;
  spec.probe = "probe";
  spec.read = "read";
  // Naming a browse tool does not make the protocol browsable in the catalogue: the entry checked
  // below still has supports_browse false.
  spec.browse = "browse";
  spec.protocol_meta.protocol = std::move(protocol);
  spec.protocol_meta.display_name = "驱动 " + id;
  return {id, "插件 " + id, setting, InstalledPlugin::Manifest{std::move(spec)}};
}

// Shortens each entry to kind:plugin_id:protocol, with "-" where there is no plugin_id, so the
// built-in simulator becomes "sim:-:sim".
std::vector<std::string> listed(const ordered& body) {
  std::vector<std::string> out;
  for (const auto& p : body["protocols"])
    out.push_back(p["kind"].get<std::string>() + ":" + p.value("plugin_id", std::string("-")) +
                  ":" + p["protocol"].get<std::string>());
  return out;
}

TEST_F(ChannelList, EnabledDriverPluginsFollowTheBuiltInsAndChangesShowAtOnce) {
  // With no stored setting the plugin counts as enabled and is listed.
  host_->install(driver_plugin("b-modbus", std::nullopt, "modbus_tcp"));
  host_->install(driver_plugin("a-s7", false, "s7"));
  // Shares its protocol with a built-in; both entries stay, told apart by kind and plugin_id.
  host_->install(driver_plugin("c-dup", true, "ulto"));
  // This one has a manifest without a driver and the next has no manifest at all. Neither adds a
  // protocol.
  host_->install({"d-tool", "工具", std::nullopt, InstalledPlugin::Manifest{std::nullopt}});
  host_->install({"e-bare", "无清单", std::nullopt, std::nullopt});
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

  // The same server keeps running, so the next GET must read the host afresh: a-s7 appears and
  // b-modbus goes.
  ASSERT_TRUE(host_->set_enabled("a-s7", true));
  ASSERT_TRUE(host_->set_enabled("b-modbus", false));
  EXPECT_EQ(listed(get()),
            (std::vector<std::string>{"sim:-:sim", "ulto:-:ulto", "plugin_driver:a-s7:s7",
                                      "plugin_driver:c-dup:ulto"}));
}

}  // namespace
