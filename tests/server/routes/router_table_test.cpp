// The API table over loopback: every route reaches its handler, captures arrive
// decoded, HEAD and 405 follow the registered methods, and unmatched paths fall
// to the JSON 404 or the console.

#include "server/support/fixture_assets.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"

#include "server/routes/app_router.hpp"
#include "server/routes/route_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

namespace {

using halvane::routes::Route;
using halvane_test::HttpReply;
using halvane_test::TestClient;
using halvane_test::TestServer;

// Ties a sample request to the name of the handler it must reach. The path is a concrete URL with
// captures filled in, not the pattern from the route table.
struct TableRow {
  std::string method;
  std::string path;
  std::string handler;
};

// One concrete request for every method route, in registration order.
const std::vector<TableRow>& rows() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The order is part of the data: TableHoldsExactlyTheseRoutes compares this list with the
  // route table index by index, so a new route needs its row at the same position. The page under
  // /ui has two rows, with and without the final slash, because those are two registrations of one
  // handler.
  static const std::vector<TableRow> kRows = {
      {"GET", "/api/health", "halvane::api::health"},
      {"POST", "/api/system/open-data-dir", "halvane::api::open_data_dir"},
      {"GET", "/api/screens", "halvane::api::list_screens"},
      {"GET", "/api/screens/x1", "halvane::api::get_screen"},
      {"DELETE", "/api/screens/x1", "halvane::api::delete_screen"},
      {"GET", "/api/screens/x1/delete-check", "halvane::api::screen_delete_check"},
      {"GET", "/api/screens/x1/live", "halvane::api::screen_live"},
      {"GET", "/api/ws/screens/x1", "halvane::api::screen_ws"},
      {"GET", "/api/datasource", "halvane::api::get_datasource"},
      {"PUT", "/api/datasource", "halvane::api::put_datasource"},
      {"POST", "/api/datasource/probe", "halvane::api::probe_datasource"},
      {"POST", "/api/datasource/heartbeat", "halvane::api::datasource_heartbeat"},
      {"GET", "/api/symbols", "halvane::api::list_symbols"},
      {"GET", "/api/tags", "halvane::tags_api::list_tags"},
      {"POST", "/api/tags", "halvane::tags_api::create_tag"},
      {"POST", "/api/tags/sync-screens", "halvane::tags_api::sync_screens"},
      {"POST", "/api/tags/batch-create", "halvane::tags_api::batch_create"},
      {"POST", "/api/tags/batch-rename/preview", "halvane::tags_api::batch_rename_preview"},
      {"POST", "/api/tags/batch-rename", "halvane::tags_api::batch_rename"},
      {"GET", "/api/tags/export", "halvane::tags_api::export_tags"},
      {"POST", "/api/tags/import", "halvane::tags_api::import_tags"},
      {"PUT", "/api/tags/n1", "halvane::tags_api::update_tag"},
      {"DELETE", "/api/tags/n1", "halvane::tags_api::delete_tag"},
      {"GET", "/api/tags/n1/impact", "halvane::tags_api::tag_impact"},
      {"POST", "/api/tags/n1/read", "halvane::tags_api::read_tag"},
      {"GET", "/api/alarms/active", "halvane::alarms_api::active_summary"},
      {"GET", "/api/alarms/history", "halvane::alarms_api::alarm_history"},
      {"POST", "/api/alarms/ack-all", "halvane::alarms_api::ack_all"},
      {"POST", "/api/alarms/x1/ack", "halvane::alarms_api::acknowledge"},
      {"GET", "/api/alarms/rules", "halvane::alarms_api::list_rules"},
      {"POST", "/api/alarms/rules", "halvane::alarms_api::create_rule"},
      {"POST", "/api/alarms/rules/seed", "halvane::alarms_api::seed_rules"},
      {"GET", "/api/alarms/devices", "halvane::alarms_api::list_devices"},
      {"PUT", "/api/alarms/devices/s1/u1/status", "halvane::alarms_api::set_device_status"},
      {"PUT", "/api/alarms/rules/x1", "halvane::alarms_api::update_rule"},
      {"DELETE", "/api/alarms/rules/x1", "halvane::alarms_api::delete_rule"},
      {"POST", "/api/alarms/rules/x1/shelve", "halvane::alarms_api::shelve"},
      {"DELETE", "/api/alarms/rules/x1/shelve", "halvane::alarms_api::unshelve"},
      {"GET", "/api/channels", "halvane::channels::list_channels"},
      {"POST", "/api/channels", "halvane::channels::create_channel_route"},
      {"PUT", "/api/channels/x1", "halvane::channels::update_channel"},
      {"DELETE", "/api/channels/x1", "halvane::channels::delete_channel"},
      {"POST", "/api/channels/x1/probe", "halvane::channels::probe_channel_route"},
      {"GET", "/api/history/config", "halvane::history_api::config"},
      {"POST", "/api/history/groups", "halvane::history_api::create_group"},
      {"PUT", "/api/history/groups/x1", "halvane::history_api::update_group"},
      {"DELETE", "/api/history/groups/x1", "halvane::history_api::delete_group"},
      {"POST", "/api/history/purge", "halvane::history_api::purge"},
      {"GET", "/api/history/query", "halvane::history_api::query"},
      {"GET", "/api/history/export", "halvane::history_api::export"},
      {"GET", "/api/oee/summary", "halvane::oee_api::summary"},
      {"GET", "/api/oee/config", "halvane::oee_api::get_config"},
      {"PUT", "/api/oee/config", "halvane::oee_api::put_config"},
      {"POST", "/api/oee/seed", "halvane::oee_api::seed"},
      {"GET", "/api/mcp/info", "halvane::mcp_api::mcp_info"},
      {"GET", "/api/clients", "halvane::clients_api::list_clients"},
      {"POST", "/api/clients/install", "halvane::clients_api::install_client_handler"},
      {"POST", "/api/clients/uninstall", "halvane::clients_api::uninstall_client_handler"},
      {"POST", "/api/clients/launch", "halvane::clients_api::launch_client"},
      {"GET", "/api/plugins", "halvane::plugins_api::list_plugins"},
      {"GET", "/api/plugins/ask", "halvane::plugins_api::list_ask"},
      {"POST", "/api/plugins/plan", "halvane::plugins_api::make_plan"},
      {"POST", "/api/plugins/apply", "halvane::plugins_api::apply_plan"},
      {"POST", "/api/plugins/upload", "halvane::plugins_api::upload_zip"},
      {"GET", "/api/plugins/x1", "halvane::plugins_api::get_plugin"},
      {"GET", "/api/plugins/x1/logs", "halvane::plugins_api::plugin_logs"},
      {"GET", "/api/plugins/x1/icon", "halvane::plugins_api::plugin_icon"},
      {"POST", "/api/plugins/x1/enabled", "halvane::plugins_api::set_enabled"},
      {"POST", "/api/plugins/x1/tools", "halvane::plugins_api::set_tool_lent"},
      {"GET", "/api/plugins/x1/ui", "halvane::plugins_api::ui_index"},
      {"GET", "/api/plugins/x1/ui/", "halvane::plugins_api::ui_index"},
      {"GET", "/api/plugins/x1/ui/a/b.js", "halvane::plugins_api::ui_file"},
      {"POST", "/api/plugins/x1/ui-call", "halvane::plugins_api::ui_call"},
      {"POST", "/api/plugins/x1/ui-url", "halvane::plugins_api::ui_url"},
      {"GET", "/api/plugin-sources", "halvane::plugins_api::get_sources"},
      {"POST", "/api/plugin-sources", "halvane::plugins_api::add_source"},
      {"POST", "/api/plugin-sources/download", "halvane::plugins_api::download_from_source"},
      {"POST", "/api/plugin-sources/forget-local", "halvane::plugins_api::forget_local"},
      {"POST", "/api/plugin-sources/add-local", "halvane::plugins_api::add_local"},
      {"DELETE", "/api/plugin-sources/src1", "halvane::plugins_api::remove_source"},
      {"POST", "/api/plugin-sources/src1/enabled", "halvane::plugins_api::set_source_enabled"},
      {"GET", "/api/backup/status", "halvane::backup_api::backup_status"},
      {"PUT", "/api/backup/config", "halvane::backup_api::put_backup_config"},
      {"POST", "/api/backup/run", "halvane::backup_api::run_backup_now"},
      {"POST", "/api/backup/open-dir", "halvane::backup_api::open_backup_dir"},
      {"POST", "/api/backup/snapshots/n1/precheck", "halvane::backup_api::snapshot_precheck"},
      {"GET", "/api/project/export", "halvane::backup_api::export_project"},
      {"POST", "/api/project/import/precheck", "halvane::backup_api::import_precheck"},
      {"POST", "/api/project/import/apply", "halvane::backup_api::import_apply"},
      {"POST", "/api/system/clear-logs", "halvane::backup_api::clear_logs"},
      {"GET", "/api/update", "halvane::update_api::get_update"},
      {"POST", "/api/update/check", "halvane::update_api::check_update"},
      {"POST", "/api/update/apply", "halvane::update_api::apply_update"},
      {"GET", "/api/agent/model", "halvane::agent_api::get_model"},
      {"PUT", "/api/agent/model", "halvane::agent_api::put_model"},
      {"DELETE", "/api/agent/model", "halvane::agent_api::delete_model"},
      {"POST", "/api/agent/model/probe", "halvane::agent_api::probe_model"},
      {"POST", "/api/agent/chat", "halvane::agent_api::chat"},
      {"GET", "/api/agent/sessions", "halvane::agent_api::list_sessions"},
      {"POST", "/api/agent/sessions", "halvane::agent_api::create_session"},
      {"GET", "/api/agent/sessions/x1", "halvane::agent_api::get_session"},
      {"DELETE", "/api/agent/sessions/x1", "halvane::agent_api::delete_session"},
      {"POST", "/api/agent/sessions/x1/stop", "halvane::agent_api::stop_session"},
      {"POST", "/api/agent/plans/p1/apply", "halvane::agent_api::apply_plan"},
      {"POST", "/api/agent/plans/p1/cancel", "halvane::agent_api::cancel_plan"},
      {"GET", "/api/agent/widgets/x1", "halvane::agent_api::get_widget"},
      {"GET", "/api/push/in/hello", "halvane::push_api::in_hello"},
      {"POST", "/api/push/in/precheck", "halvane::push_api::in_precheck"},
      {"POST", "/api/push/in/apply", "halvane::push_api::in_apply"},
      {"POST", "/api/push/in/undo", "halvane::push_api::in_undo"},
      {"GET", "/api/push/receive", "halvane::push_api::get_receive"},
      {"PUT", "/api/push/receive", "halvane::push_api::put_receive"},
      {"POST", "/api/push/receive/rotate", "halvane::push_api::rotate_receive"},
      {"GET", "/api/push/targets", "halvane::push_api::list_targets"},
      {"POST", "/api/push/targets", "halvane::push_api::add_target"},
      {"DELETE", "/api/push/targets/x1", "halvane::push_api::delete_target"},
      {"POST", "/api/push/targets/x1/hello", "halvane::push_api::test_target"},
      {"POST", "/api/push/out/precheck", "halvane::push_api::out_precheck"},
      {"POST", "/api/push/out/apply", "halvane::push_api::out_apply"},
      {"POST", "/api/push/out/undo", "halvane::push_api::out_undo"},
  };
  return kRows;
}

// A complete WebSocket handshake, sent for paths under /api/ws/ so that the request counts as an
// upgrade there.
const std::vector<std::pair<std::string, std::string>> kUpgrade = {
    {"Connection", "Upgrade"},
    {"Upgrade", "websocket"},
    {"Sec-WebSocket-Version", "13"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
};

// Without an argument the service uses its own API table, in which handlers not yet written answer
// 501. Passing a list, as CapturesArriveDecoded does with echo_routes, replaces those handlers
// while the matching under test stays the same.
halvane::http::Service table_app(std::optional<std::vector<Route>> api = std::nullopt) {
  return halvane::routes::app_service(halvane_test::routing_state(),
                                   {.api = std::move(api),
                                    .mcp = std::nullopt,
                                    .assets = &halvane_test::fixture_console_assets});
}

// Every route answering "<handler>|<capture>=<value>|..." .
std::vector<Route> echo_routes() {
  auto routes = halvane::routes::routes_from(halvane::routes::route_table());
  for (auto& r : routes) {
    // The name is copied into the closure because the route list is moved away after this function
    // returns. Captures belong to the closure and not to the coroutine frame, so the stored
    // handler has to outlive the call that it starts.
    r.handler = [name = r.handler_name](
                    const halvane::AppState&,
                    halvane::http::Request& req) -> quarn_core::Async<halvane::http::Response> {
      std::string out = name;
      // Appends the captures in the order that the request holds them, so a test can check names,
      // values and order with one string. For /api/alarms/devices/s1/u1/status this adds
      // "|screen_id=s1|unit_id=u1" to the handler name.
      for (const auto& [k, v] : req.params().items()) out += "|" + k + "=" + v;
      co_return halvane::http::Response::text(200, out);
    };
  }
  return routes;
}

TEST(RouteTable, EveryRouteReachesItsHandler) {
  TestServer server(table_app());
  TestClient client(server.port());
  // Holds the handlers that already have a function in the table. Their replies depend on their
  // own logic, so the fixed 501 expected below does not apply to them; as more are written, the
  // loop skips more rows.
  std::set<std::string> wired;
  for (const auto& r : halvane::routes::route_table())
    if (r.fn) wired.emplace(r.handler);
  for (const TableRow& row : rows()) {
    // A written handler answers for itself; its own tests cover it.
    if (wired.contains(row.handler)) continue;
    // The socket route is requested with the handshake headers and the others with an empty list
    // of the same type. Even with the handshake, an unwritten socket handler must answer with a
    // normal 501 reply.
    const bool ws = row.path.starts_with("/api/ws/");
    const HttpReply r = client.request(row.method, row.path, ws ? kUpgrade : decltype(kUpgrade){});
    EXPECT_EQ(r.status, 501u) << row.method << " " << row.path;
    // The body names the handler, so this shows which route matched. The status alone would also
    // pass if the request had landed on another unwritten handler.
    EXPECT_EQ(r.body, "{\"error\":\"not implemented: " + row.handler + "\"}")
        << row.method << " " << row.path;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << row.path;
  }
}

TEST(RouteTable, TableHoldsExactlyTheseRoutes) {
  const auto table = halvane::routes::route_table();
  // An ASSERT rather than an EXPECT, because the loop uses the table's index on rows() and would
  // read past its end if the table were longer.
  ASSERT_EQ(table.size(), rows().size());
  // Pairs method with pattern, since one pattern may serve several methods, as /api/tags does for
  // GET and POST. The views point at pattern text owned elsewhere, which must stay alive for the
  // whole loop.
  std::set<std::pair<halvane::http::Method, std::string_view>> seen;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Checks the handler name and method at this position. The pattern text is not compared with
    // the sample path, as one holds capture names and the other holds values.
    EXPECT_EQ(table[i].handler, rows()[i].handler) << "registration order at " << i;
    EXPECT_EQ(halvane::http::method_text(table[i].method), rows()[i].method) << rows()[i].handler;
    // Insertion reports false when the same method and pattern were seen before, which is how a
    // duplicate registration shows up.
    EXPECT_TRUE(seen.emplace(table[i].method, table[i].pattern).second)
        << "two handlers for " << table[i].pattern;
    // These three routes are exempt from the common body limit. A further route with its own limit
    // has to be added here, or the check below fails for it.
    const bool raised = table[i].handler == "halvane::plugins_api::upload_zip" ||
                        table[i].handler == "halvane::backup_api::import_precheck" ||
                        table[i].handler == "halvane::push_api::in_precheck";
    if (!raised) {
      // 2'097'152 is 2 * 1024 * 1024, so the common limit is 2 MiB.
      EXPECT_EQ(table[i].body_limit, 2'097'152u) << table[i].handler;
    }
    // Compares in both directions: the screen socket must carry the flag, and a route with any
    // other handler must not.
    EXPECT_EQ(table[i].websocket, table[i].handler == "halvane::api::screen_ws");
  }
}

TEST(RouteTable, CapturesArriveDecoded) {
  // Echoing handlers replace the whole table, so even routes with a written handler report the
  // captures they were given.
  TestServer server(table_app(echo_routes()));
  TestClient client(server.port());
  // The path is split before it is decoded: in "a%2Fb" the escaped slash does not separate
  // segments, yet the handler receives "a/b". "%zz" is no valid escape and stays as typed, while
  // spaces from "%20" are kept and not trimmed. The query is no part of a capture, so "%FF" after
  // the question mark does no harm. "%C0%AF" is an overlong form of a slash, which UTF-8 forbids.
  // "%C2%85" is U+0085, a control character, whereas "%C2%A0" is U+00A0, just past that range, and
  // passes.
  const std::tuple<std::string, std::string, unsigned, std::string> cases[] = {
      {"GET", "/api/plugins/p1/ui", 200, "halvane::plugins_api::ui_index|id=p1"},
      {"GET", "/api/plugins/p1/ui/", 200, "halvane::plugins_api::ui_index|id=p1"},
      {"GET", "/api/plugins/p1/ui/a/b/c.js", 200,
       "halvane::plugins_api::ui_file|id=p1|path=a/b/c.js"},
      {"GET", "/api/plugins/p1/ui/a%2Fb", 200, "halvane::plugins_api::ui_file|id=p1|path=a/b"},
      {"PUT", "/api/alarms/devices/s1/u1/status", 200,
       "halvane::alarms_api::set_device_status|screen_id=s1|unit_id=u1"},
      {"GET", "/api/screens/%20abc%20", 200, "halvane::api::get_screen|id= abc "},
      {"GET", "/api/screens/%E7%94%B5", 200, "halvane::api::get_screen|id=电"},
      {"GET", "/api/screens/a%zz", 200, "halvane::api::get_screen|id=a%zz"},
      {"GET", "/api/screens/x?y=%FF", 200, "halvane::api::get_screen|id=x"},
      // Literal segments win over captures at the same place.
      {"POST", "/api/tags/sync-screens", 200, "halvane::tags_api::sync_screens"},
      {"POST", "/api/alarms/rules/seed", 200, "halvane::alarms_api::seed_rules"},
      {"GET", "/api/plugins/ask", 200, "halvane::plugins_api::list_ask"},
      {"GET", "/api/plugins/askx", 200, "halvane::plugins_api::get_plugin|id=askx"},
      // A capture that does not decode to UTF-8 never reaches the handler.
      {"GET", "/api/screens/%FF", 400, ""},
      {"GET", "/api/plugins/p1/ui/a%C0%AF", 400, ""},
      // Nor one holding a control character: a NUL would cut the file name
      // while the suffix after it chose the content type.
      {"GET", "/api/plugins/p1/ui/app.js%00.html", 400, ""},
      {"GET", "/api/plugins/p1/ui/index.html%00", 400, ""},
      {"GET", "/api/plugins/p%00x/ui/index.html", 400, ""},
      {"GET", "/api/screens/a%0Ab", 400, ""},
      {"GET", "/api/screens/a%1Fb", 400, ""},
      {"GET", "/api/screens/a%7Fb", 400, ""},
      {"GET", "/api/screens/a%C2%85b", 400, ""},
      {"GET", "/api/screens/a%C2%A0b", 200, "halvane::api::get_screen|id=a\u00a0b"},
  };
  // All rows share one client, so a 400 for a bad capture must leave the client able to send the
  // next request, unlike the missing Host case in the cross-site tests.
  for (const auto& [method, path, status, body] : cases) {
    const HttpReply r = client.request(method, path);
    EXPECT_EQ(r.status, status) << method << " " << path;
    // The empty body in the 400 rows is a placeholder and is not compared.
    if (status == 200) {
      EXPECT_EQ(r.body, body) << method << " " << path;
    }
    if (status == 400) {
      // An echoed reply would begin with the handler's name, so for the screen rows its absence
      // shows that the handler did not run.
      EXPECT_EQ(r.body.find("get_screen"), std::string::npos);
    }
  }
}

TEST(RouteTable, MethodsHeadAndAllow) {
  TestServer server(table_app());
  TestClient client(server.port());
  // The Allow text is compared as a whole, so its order counts: methods follow registration, with
  // HEAD placed directly after GET although the table never registers HEAD. For /api/tags that
  // gives "GET, HEAD, POST". A literal path does not borrow methods from a capture route beside
  // it: PUT is registered for /api/alarms/rules/x1, yet PUT on /api/alarms/rules/seed gets 405 and
  // lists POST alone. /mcp is outside the API table but follows the same rule.
  const std::tuple<std::string, std::string, std::string> not_allowed[] = {
      {"PATCH", "/api/tags/x", "PUT, DELETE"},
      {"POST", "/api/health", "GET, HEAD"},
      {"DELETE", "/api/tags", "GET, HEAD, POST"},
      // The literal path wins before the method is looked at.
      {"GET", "/api/tags/sync-screens", "POST"},
      {"PUT", "/api/alarms/rules/seed", "POST"},
      {"PUT", "/mcp", "GET, HEAD, POST"},
      {"DELETE", "/mcp", "GET, HEAD, POST"},
      {"OPTIONS", "/api/screens/x", "GET, HEAD, DELETE"},
  };
  for (const auto& [method, path, allow] : not_allowed) {
    const HttpReply r = client.request(method, path);
    EXPECT_EQ(r.status, 405u) << method << " " << path;
    EXPECT_EQ(r.header("Allow"), allow) << method << " " << path;
  }

  // The first entry spells out the pair type so that the list's element type can be deduced; the
  // second entry converts to it. Together they cover an API route and the endpoint outside the
  // table.
  for (const auto& [path, status] :
       {std::pair<std::string, unsigned>{"/api/health", 200u}, {"/mcp", 200u}}) {
    // GET comes first and serves as the reference, so the HEAD checks need no fixed header values
    // of their own.
    const HttpReply get = client.request("GET", path);
    const HttpReply head = client.request("HEAD", path);
    EXPECT_EQ(get.status, status) << path;
    EXPECT_EQ(head.status, get.status) << path;
    // Compares the full header lists, so a header whose value changes from one reply to the next
    // would make this fail even when HEAD works.
    EXPECT_EQ(head.headers, get.headers) << path;
    EXPECT_TRUE(head.body.empty()) << path;
    // HEAD must announce the length of the body that GET would send, not the zero bytes it sends
    // itself. Equal headers alone would not show this, since both replies could lack the field.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size())) << path;
  }
  // The connection still parses cleanly after the body-less HEAD replies.
  EXPECT_EQ(client.request("POST", "/mcp").body,
            "Expected request with `Content-Type: application/json`");
}

TEST(RouteTable, UnmatchedPathsFallBack) {
  TestServer server(table_app());
  TestClient client(server.port());
  // Read from the same fixture that the app serves, so the expected page follows any change to it.
  // The fixture must contain index.html, because the pointer is used without a check. The text is
  // built from pointer and size, so it does not rely on a closing NUL.
  const std::string index = [] {
    const auto* a = halvane_test::fixture_console_assets.get("index.html");
    return std::string(reinterpret_cast<const char*>(a->data.data()), a->data.size());
  }();
  // "/api" itself and paths below "/api/" get the JSON 404 with the path as it was requested,
  // while "/apix" merely shares the letters and gets the console page. Slashes are not tidied up:
  // "/api/health/" and "/api//health" do not match /api/health, an empty segment does not fill the
  // id in "/api/plugins//ui", and "/mcp/" is not "/mcp". The console fallback ignores the method,
  // as DELETE on "/settings" shows. A missing file under /assets/ gets an empty 404, so a script
  // request is not answered with an HTML page.
  const std::tuple<std::string, std::string, unsigned, std::string> cases[] = {
      {"GET", "/api/unknown", 404, "{\"error\":\"找不到接口：/api/unknown\"}"},
      {"POST", "/api/tags/x/y/z", 404, "{\"error\":\"找不到接口：/api/tags/x/y/z\"}"},
      {"GET", "/api/health/", 404, "{\"error\":\"找不到接口：/api/health/\"}"},
      {"GET", "/api", 404, "{\"error\":\"找不到接口：/api\"}"},
      {"GET", "/api/", 404, "{\"error\":\"找不到接口：/api/\"}"},
      {"GET", "/api//health", 404, "{\"error\":\"找不到接口：/api//health\"}"},
      {"GET", "/api/plugins//ui", 404, "{\"error\":\"找不到接口：/api/plugins//ui\"}"},
      {"GET", "/apix", 200, index},
      {"GET", "/ai", 200, index},
      {"GET", "/mcp/", 200, index},
      {"DELETE", "/settings", 200, index},
      {"GET", "/assets/missing.js", 404, ""},
  };
  for (const auto& [method, path, status, body] : cases) {
    const HttpReply r = client.request(method, path);
    EXPECT_EQ(r.status, status) << method << " " << path;
    // Compared for the 404 rows too, so the empty string for the missing asset is a real
    // expectation here and not a placeholder.
    EXPECT_EQ(r.body, body) << method << " " << path;
  }
}

}  // namespace
