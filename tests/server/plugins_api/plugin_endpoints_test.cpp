// The plugin page's endpoints over the real router on loopback, with the real
// host on plugin folders written here. A caller on another computer is a
// loopback connection naming a LAN address in Host, which the known-host rule
// lets through but the local rule does not.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugins/host/plugin_host.hpp"
#include "server/app_state.hpp"
#include "server/http/request.hpp"
#include "server/peer/peer.hpp"
#include "server/plugins_api/plugin_endpoints.hpp"
#include "server/plugins_api/remote_change.hpp"
#include "server/routes/app_router.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"
#include "server/support/request_headers.hpp"
#include "server/support/error_body.hpp"

namespace {

using halvane_test::error_body;

using halvane_test::HttpReply;
using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The two raw strings join into one manifest. It declares the tool `read_a`, which the lending
// test switches, and the single preset that the ask tests expect.
constexpr std::string_view kLender =
    R"({"id":"lender","name":"借出","description":"d","version":"1.2.0","run":{"command":"x"},)"
    R"("tools":["read_a"],"provides":{"ask":[{"title":"问","sub":"副","prompt":"看看产量"}]}})";
// Has no tools and no presets, so it shows that such a plugin is listed but adds nothing to the
// ask reply. No test writes a log for it.
constexpr std::string_view kQuiet =
    R"({"id":"quiet","name":"安静","description":"d","version":"0.1.0","run":{"command":"x"}})";

using halvane_test::kRemote;
using halvane_test::kJsonRemote;
using halvane_test::kJson;

// Gives the whole reply body, so a comparison with it also fixes the shape of the error and not
// just the message.
std::string remote_refusal() {
  return error_body(std::string(halvane::plugins_api::kRemoteChangeRefusal));
}

class PluginEndpoints : public ::testing::Test {
 protected:
  // Each test calls this itself, before call(), because `server_` is null until then. The
  // manifests are written before the state is made, so the host starts with the folders in place.
  void start(bool with_plugins = true) {
    if (with_plugins) {
      dir_.write("data/plugins/lender/plugin.json", kLender);
      dir_.write("data/plugins/quiet/plugin.json", kQuiet);
    }
    state_ = halvane_test::make_app_state(dir_);
    server_ = std::make_unique<halvane_test::TestServer>(halvane::routes::app_service(state_));
  }

  HttpReply call(std::string_view method, std::string_view target, Headers headers = {},
                 std::string_view body = {}) {
    halvane_test::TestClient client(server_->port());
    return client.request(method, target, std::move(headers), body);
  }

  json body_of(const HttpReply& r) { return json::parse(r.body); }

  // Lines are numbered from 1, so the first and last line of a reply show which part of the log
  // came back. The file is written straight to the plugin's log path; no plugin has to run.
  void write_log(std::string_view id, int lines) {
    std::string text;
    for (int i = 1; i <= lines; ++i) text += fmt::format("line {}\n", i);
    dir_.write(fmt::format("data/logs/plugins/{}.log", id), text);
  }

  // The reverse order of destruction stops the server before the state it serves and the folder
  // under both go away.
  halvane_test::TempDir dir_;
  std::shared_ptr<halvane::AppState> state_;
  std::unique_ptr<halvane_test::TestServer> server_;
};

// Whether the stamped peer and the Host make a request local, as the plugin
// list reports it. A name merely starting "127." and a missing or empty Host
// are not local: a rebinding page under such a name must not manage plugins.
TEST_F(PluginEndpoints, TheLocalRuleDecidesLocalManageable) {
  // The loop below needs only `state_`: it calls the handler directly, because a real loopback
  // connection could not pretend to come from 10.0.0.5.
  start(false);
  struct Case {
    std::string peer;
    std::optional<std::string> host;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:8620", true}, {"127.8.9.10", "127.0.0.1:8620", true},
      {"::1", "127.0.0.1:8620", true},       {"::ffff:127.0.0.1", "127.0.0.1:8620", true},
      {"10.0.0.5", "127.0.0.1:8620", false}, {"::ffff:10.0.0.5", "localhost", false},
      {"127.0.0.1", "localhost:8620", true}, {"127.0.0.1", "LocalHost", true},
      {"127.0.0.1", "[::1]:8620", true},     {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.3.4.5:80", true},   {"127.0.0.1", "192.168.1.20:8620", false},
      {"127.0.0.1", ":8620", false},         {"127.0.0.1", "127.evil.example", false},
      {"127.0.0.1", "127.1:8620", false},    {"127.0.0.1", "", false},
      {"127.0.0.1", std::nullopt, false},
  };
  boost::asio::io_context ioc;
  for (const Case& c : cases) {
    halvane::http::HeaderMap headers;
    // Stamps the peer address by hand, since no connection is there to supply it.
    headers.add(halvane::peer::kPeerIpHeader, c.peer);
    // A nullopt leaves the header out, while "" adds an empty one; the table has a row for both.
    if (c.host) headers.add("Host", *c.host);
    halvane::http::Request request("GET", "/api/plugins", std::move(headers));
    const auto reply =
        halvane_test::run_awaitable(ioc, halvane::plugins_api::list_plugins(*state_, request));
    // The rule changes a flag in the reply, not access to the list, so a caller judged not local
    // still gets 200.
    ASSERT_EQ(reply.status(), 200u);
    EXPECT_EQ(json::parse(reply.body_text())["local_manageable"], c.local)
        << c.peer << " " << c.host.value_or("<none>");
  }
}

TEST_F(PluginEndpoints, ListShowsFoldersPluginsAndWhoAsks) {
  start();
  const auto local = call("GET", "/api/plugins");
  ASSERT_EQ(local.status, 200u) << local.body;
  const auto body = body_of(local);
  EXPECT_EQ(body["local_manageable"], true);
  EXPECT_EQ(body["plugins_dir"], (dir_.data_dir() / "plugins").string());
  EXPECT_EQ(body["logs_dir"], (dir_.data_dir() / "logs" / "plugins").string());
  ASSERT_EQ(body["plugins"].size(), 2u);
  EXPECT_EQ(body["plugins"][0]["id"], "lender");
  EXPECT_EQ(body["plugins"][1]["id"], "quiet");
  // Generic values: the keys of the reply come out in byte order.
  EXPECT_EQ(local.body.find("{\"local_manageable\":"), 0u);

  const auto remote = call("GET", "/api/plugins", kRemote);
  ASSERT_EQ(remote.status, 200u) << remote.body;
  EXPECT_EQ(body_of(remote)["local_manageable"], false);
  // A caller on another computer sees the same plugins in full; what differs is whether it may
  // manage them.
  EXPECT_EQ(body_of(remote)["plugins"], body["plugins"]);
}

TEST_F(PluginEndpoints, AskListsThePresetsOfEnabledPlugins) {
  start();
  const auto asked = call("GET", "/api/plugins/ask");
  ASSERT_EQ(asked.status, 200u) << asked.body;
  // Compared as text, so the key order counts: the manifest writes title, sub, prompt, and the
  // reply sorts them in among the plugin's id and name. "quiet" adds no item.
  EXPECT_EQ(asked.body,
            R"({"items":[{"plugin_id":"lender","plugin_name":"借出","prompt":"看看产量",)"
            R"("sub":"副","title":"问"}]})");
}

// Uses a suite name of its own because googletest does not allow TEST and TEST_F to share one.
// With no plugin folder written, `items` must still be present as an empty array.
TEST(PluginEndpointsEmpty, AskWithoutPresetsIsAnEmptyList) {
  halvane_test::TempDir dir;
  const auto state = halvane_test::make_app_state(dir);
  halvane_test::TestServer server(halvane::routes::app_service(state));
  halvane_test::TestClient client(server.port());
  const auto asked = client.request("GET", "/api/plugins/ask");
  EXPECT_EQ(asked.status, 200u);
  EXPECT_EQ(asked.body, R"({"items":[]})");
}

TEST_F(PluginEndpoints, DetailShowsTheLastLinesOfTheLog) {
  start();
  // Ten lines more than the detail shows: of 130 lines the last 120 come back, so the first one is
  // 130 - 120 + 1 = 11.
  write_log("lender", 130);
  const auto detail = call("GET", "/api/plugins/lender");
  ASSERT_EQ(detail.status, 200u) << detail.body;
  const auto body = body_of(detail);
  EXPECT_EQ(body["plugin"]["id"], "lender");
  ASSERT_EQ(body["logs"].size(), 120u);
  EXPECT_EQ(body["logs"].front(), "line 11");
  EXPECT_EQ(body["logs"].back(), "line 130");

  // Never logged: empty lists, not an error.
  const auto quiet = call("GET", "/api/plugins/quiet");
  ASSERT_EQ(quiet.status, 200u) << quiet.body;
  EXPECT_EQ(body_of(quiet)["logs"], json::array());
  const auto quiet_lines = call("GET", "/api/plugins/quiet/logs");
  ASSERT_EQ(quiet_lines.status, 200u);
  EXPECT_EQ(quiet_lines.body, R"({"lines":[]})");
}

TEST_F(PluginEndpoints, LogLinesAreBoundedAndTheQueryIsChecked) {
  start();
  // More than the largest answer allowed, so the row asking for 5000 is cut by the bound of 1000
  // and not by the length of the file.
  write_log("lender", 1500);
  struct Case {
    std::string query;
    unsigned status;
    std::size_t lines;  // how many come back on 200
  };
  // Without `lines` the answer has 200. Numbers outside the range are pulled into it, 0 up to 1
  // and 5000 down to 1000, whereas text, a negative number or a repeated key is an error. An
  // unknown key is ignored.
  const Case cases[] = {
      {"", 200, 200},
      {"?lines=0", 200, 1},
      {"?lines=7", 200, 7},
      {"?lines=5000", 200, 1000},
      {"?lines=abc", 400, 0},
      {"?lines=-1", 400, 0},
      {"?lines=3&lines=4", 400, 0},
      {"?other=x", 200, 200},
  };
  for (const Case& c : cases) {
    const auto r = call("GET", "/api/plugins/lender/logs" + c.query);
    ASSERT_EQ(r.status, c.status) << c.query << " " << r.body;
    // An error reply has no `lines` to look at.
    if (c.status != 200) continue;
    const auto lines = body_of(r)["lines"];
    ASSERT_EQ(lines.size(), c.lines) << c.query;
    // The cut is made at the old end: 7 lines are 1494 to 1500, and the single line given for 0 is
    // the newest.
    EXPECT_EQ(lines.back(), "line 1500") << c.query;
  }
}

TEST_F(PluginEndpoints, UnknownIdsAreNotFoundExceptForTheSwitch) {
  start();
  const std::string missing = error_body("没有装插件「ghost」");
  const auto detail = call("GET", "/api/plugins/ghost");
  EXPECT_EQ(detail.status, 404u);
  EXPECT_EQ(detail.body, missing);
  const auto logs = call("GET", "/api/plugins/ghost/logs");
  EXPECT_EQ(logs.status, 404u);
  EXPECT_EQ(logs.body, missing);
  // The switch reports an unknown plugin with the same message as the two reads above, but as 400
  // instead of 404.
  const auto enabled = call("POST", "/api/plugins/ghost/enabled", kJson, R"({"enabled":false})");
  EXPECT_EQ(enabled.status, 400u);
  EXPECT_EQ(enabled.body, missing);
}

// Remote callers may switch plugins on and off; a body without the key is
// rejected by the reader before any rule.
TEST_F(PluginEndpoints, SwitchingWorksForRemoteCallers) {
  start();
  // The extra key "x" shows that unknown fields in the body are ignored.
  const auto off =
      call("POST", "/api/plugins/lender/enabled", kJsonRemote, R"({"enabled":false,"x":1})");
  ASSERT_EQ(off.status, 200u) << off.body;
  EXPECT_EQ(body_of(off)["ok"], true);
  EXPECT_EQ(body_of(off)["plugin"]["enabled"], false);
  // Looks at the host's own record, so a reply that merely claims the change would not pass.
  EXPECT_FALSE(state_->plugins->records().setting_of("lender").enabled);
  // The only preset belongs to "lender", so switching it off empties the list.
  EXPECT_EQ(call("GET", "/api/plugins/ask").body, R"({"items":[]})");

  const auto missing = call("POST", "/api/plugins/lender/enabled", kJsonRemote, R"({})");
  EXPECT_EQ(missing.status, 422u);
  EXPECT_NE(missing.body.find("missing field `enabled`"), std::string::npos) << missing.body;
  // Both values are true while the plugin is off, so a reader that settled for either of them
  // would switch it on; the record checked below must still say off.
  const auto twice = call("POST", "/api/plugins/lender/enabled", kJsonRemote,
                          R"({"enabled":true,"enabled":true})");
  EXPECT_EQ(twice.status, 422u);
  EXPECT_NE(twice.body.find("duplicate field `enabled`"), std::string::npos) << twice.body;
  EXPECT_FALSE(state_->plugins->records().setting_of("lender").enabled);
}

TEST_F(PluginEndpoints, LendingIsLocalAndNullResetsTheChoice) {
  start();
  // Returns whether the tool is lent and whether that is an explicit choice. ADD_FAILURE is used
  // because a fatal assertion cannot stand in a function that returns a value; the pair after it
  // just lets the test go on.
  const auto lent_of = [](const json& reply) {
    for (const auto& t : reply["plugin"]["tools"])
      if (t["name"] == "read_a")
        return std::make_pair(t["lent"].get<bool>(), t["lent_overridden"].get<bool>());
    ADD_FAILURE() << "no read_a in " << reply.dump();
    return std::make_pair(false, false);
  };
  const auto before = body_of(call("GET", "/api/plugins/lender"));
  // Read from the server, so the test holds whichever way the default goes.
  const bool default_lent = lent_of(before).first;

  const auto remote =
      call("POST", "/api/plugins/lender/tools", kJsonRemote, R"({"tool":"read_a","lent":true})");
  EXPECT_EQ(remote.status, 403u);
  EXPECT_EQ(remote.body, remote_refusal());
  // The override flag is what tells: if the default were already true, `lent` alone could not show
  // whether the refused request had been stored.
  EXPECT_EQ(lent_of(body_of(call("GET", "/api/plugins/lender"))).second, false);

  // The opposite of the default, so the change is visible. fmt writes a bool as true or false,
  // which is valid JSON.
  const std::string flipped = fmt::format(R"({{"tool":"read_a","lent":{}}})", !default_lent);
  const auto lent = call("POST", "/api/plugins/lender/tools", kJson, flipped);
  ASSERT_EQ(lent.status, 200u) << lent.body;
  EXPECT_EQ(body_of(lent)["ok"], true);
  EXPECT_EQ(lent_of(body_of(lent)), std::make_pair(!default_lent, true));

  // An explicit null and a missing `lent` mean the same. The flipped choice is stored again at the
  // start of each round, since otherwise the second reset would find nothing to undo and pass
  // without doing anything.
  for (const std::string_view reset :
       {R"({"tool":"read_a","lent":null})", R"({"tool":"read_a"})"}) {
    (void)call("POST", "/api/plugins/lender/tools", kJson, flipped);
    const auto r = call("POST", "/api/plugins/lender/tools", kJson, reset);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(lent_of(body_of(r)), std::make_pair(default_lent, false)) << reset;
  }

  // A body without `tool` fails in the reader with 422, while a well-formed body naming an unknown
  // tool or plugin gets 400.
  const auto no_tool = call("POST", "/api/plugins/lender/tools", kJson, R"({"lent":true})");
  EXPECT_EQ(no_tool.status, 422u);
  EXPECT_NE(no_tool.body.find("missing field `tool`"), std::string::npos) << no_tool.body;
  const auto unknown =
      call("POST", "/api/plugins/lender/tools", kJson, R"({"tool":"nope","lent":true})");
  EXPECT_EQ(unknown.status, 400u) << unknown.body;
  const auto ghost = call("POST", "/api/plugins/ghost/tools", kJson, R"({"tool":"read_a"})");
  EXPECT_EQ(ghost.status, 400u) << ghost.body;
}

TEST_F(PluginEndpoints, LiteralPathsWinOverThePluginId) {
  start();
  // A 405 that allows POST shows the path matched the literal route. Taken as a plugin id, "plan"
  // would have been looked up and answered with 404, as "ghost" is.
  const auto plan = call("GET", "/api/plugins/plan");
  EXPECT_EQ(plan.status, 405u);
  EXPECT_EQ(plan.header("Allow"), "POST");
  // "ask" answers the presets, never the detail of a plugin called "ask".
  EXPECT_NE(call("GET", "/api/plugins/ask").body.find("\"items\""), std::string::npos);
}

}  // namespace
