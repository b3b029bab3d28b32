/*
 * Serves the screen endpoints from the real route table, with the handlers of the screen routes
 * swapped for ones bound to a set of services the test can alter. The constructor loads the
 * services in force, wraps screen loading in a counter and leaves the snapshot and the socket
 * session empty. start() fills whichever is still empty, copies the services into shared constant
 * objects, binds the routes to them and brings up the server, then the client. Screen files and
 * service changes therefore belong before start(), and requests after it.
 */
#include "screen_api_fixture.hpp"

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fixture_assets.hpp"
#include "server/api/app_router.hpp"
#include "server/api/screens.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/async_semaphore.hpp"
#include "server/runtime/screen_ws_session.hpp"

namespace halvane_test {
using quarn_core::Async;
using halvane::http::Request;
using halvane::http::Response;
using quarn_core::screen::Screen;

// Times and values are fixed, so the text is the same on every run. The screen id enters only as
// comm.detail, which is how a test tells the snapshots of two screens apart.
quarn_collect::realtime::ScreenLive sample_live(std::string_view screen_id) {
  namespace rt = quarn_collect::realtime;
  rt::ScreenLive live;
  live.timestamp = "2024-05-06 07:08:09";
  live.tick = 7;
  live.comm = {.mode = "sim", .label = "仿真", .online = true, .detail = std::string(screen_id)};
  rt::LivePoint p;
  p.id = "pv";
  p.label = "压力";
  p.value = quarn_core::screen::PointValue(1.5);
  p.quality = quarn_core::screen::PointQuality::good;
  live.points.emplace("pv", p);
  live.units.emplace(
      "P-1", rt::LiveUnit{
                 .id = "P-1", .status = "run", .has_alarm = true, .phase = "加热", .verdict = ""});
  // The trend uses the same key, "pv", as the point above, and its one sample repeats that point's
  // value and time of day.
  live.trends["pv"].push_back({.t = "07:08:09", .v = 1.5});
  return live;
}

std::string sample_live_text(std::string_view screen_id) {
  std::string out;
  quarn_collect::realtime::append_live(out, sample_live(screen_id));
  return out;
}

// The members are all initialised before this body runs, so the loads counter exists by the time
// it is captured, although it is declared after the services.
ScreenApi::ScreenApi()
    : services(halvane::api::screen_services()),
      delete_services(halvane::api::screen_delete_services()) {
  state.data_dir = dir.data_dir();
  state.project_lock = std::make_shared<halvane::runtime::AsyncMutex>();
  // Captures a copy of the shared pointer and not the fixture, so the counter stays valid for as
  // long as any copy of the services does. It counts before loading, so failed loads are included.
  services.load_screen = [loads = loads](const std::filesystem::path& data_dir,
                                         std::string_view id) {
    ++*loads;
    return halvane::project::load_screen(data_dir, id);
  };
  // Empty means the test has not chosen one; start() tests for exactly this before putting in its
  // own.
  services.screen_snapshot = nullptr;
  services.screen_ws_session = nullptr;
}

// The client goes first and then the server, both while the state and the data directory still
// exist, as members are destroyed only after this body.
ScreenApi::~ScreenApi() {
  client_.reset();
  server_.reset();
}

// The text is written as given. Folder and inner id are independent, so a test can make them
// disagree or store broken JSON.
void ScreenApi::write_screen(std::string_view folder, std::string_view text) const {
  dir.write(std::filesystem::path("data/project/screens") / std::string(folder) / "screen.json",
            text);
}

// Doubled braces are fmt's escape for single ones: id "s1" gives {"id":"s1","title":"画面
// s1","archetype":"process"}. Nothing is escaped, so an id with a quote in it would yield invalid
// JSON.
std::string ScreenApi::screen_json(std::string_view id, std::string_view archetype) {
  return fmt::format(R"({{"id":"{}","title":"画面 {}","archetype":"{}"}})", id, id, archetype);
}

void ScreenApi::start() {
  // Copied into a local so that the lambda holds the value and not the fixture; changing
  // snapshot_delay after start() has no effect.
  auto delay = snapshot_delay;
  if (!services.screen_snapshot) {
    services.screen_snapshot =
        [delay](const halvane::AppState&,
                const Screen& screen) -> Async<quarn_collect::realtime::ScreenLive> {
      // Waits on the coroutine's own executor, so the request is suspended and the server thread
      // stays free for others.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
      co_return sample_live(screen.id);
    };
  }
  if (!services.screen_ws_session) {
    // Must come after the snapshot has been filled in, because it copies that function. A snapshot
    // set by the test thus reaches the live session too.
    services.screen_ws_session = [snapshot = services.screen_snapshot](
                                     halvane::http::WebSocket socket, halvane::AppState state,
                                     Screen screen) {
      return halvane::runtime::screen_ws_session(std::move(socket), std::move(state),
                                                 std::move(screen), snapshot);
    };
  }
  auto routes = halvane::api::routes_from(halvane::api::route_table());
  auto shared = std::make_shared<const halvane::api::ScreenServices>(services);
  // Replaces only the handler of the named route; the rest of the entry stays as the table has it.
  const auto bind = [&](std::string_view name, auto handler) {
    route_named(routes, name).handler = [shared, handler](halvane::AppState state,
                                                          Request& request) -> Async<Response> {
      // The lambda is no coroutine itself but returns the handler's. The services reference stays
      // valid because the lambda stored in the route owns them.
      return handler(*shared, std::move(state), request);
    };
  };
  using Handler =
      Async<Response> (*)(const halvane::api::ScreenServices&, halvane::AppState, Request&);
  // The casts fix the exact signature, which selects the overload taking the services first.
  bind("halvane::api::list_screens", static_cast<Handler>(&halvane::api::list_screens));
  bind("halvane::api::list_symbols", static_cast<Handler>(&halvane::api::list_symbols));
  bind("halvane::api::get_screen", static_cast<Handler>(&halvane::api::get_screen));
  bind("halvane::api::screen_live", static_cast<Handler>(&halvane::api::screen_live));
  bind("halvane::api::screen_ws", static_cast<Handler>(&halvane::api::screen_ws));
  // Deletion has a services type of its own, so its two routes need a second handler type and
  // cannot go through bind.
  auto deletes = std::make_shared<const halvane::api::ScreenDeleteServices>(delete_services);
  using DeleteHandler =
      Async<Response> (*)(const halvane::api::ScreenDeleteServices&, halvane::AppState, Request&);
  for (const auto& [name, handler] :
       {std::pair{"halvane::api::screen_delete_check",
                  static_cast<DeleteHandler>(&halvane::api::screen_delete_check)},
        std::pair{"halvane::api::delete_screen",
                  static_cast<DeleteHandler>(&halvane::api::delete_screen)}}) {
    route_named(routes, name).handler = [deletes, handler](halvane::AppState s,
                                                           Request& request) -> Async<Response> {
      return handler(*deletes, std::move(s), request);
    };
  }
  // The server has to exist before the client, which needs its port.
  server_ = std::make_unique<TestServer>(halvane::api::app_service(
      state, {.api = std::move(routes), .mcp = std::nullopt, .assets = &fixture_console_assets}));
  client_ = std::make_unique<TestClient>(server_->port());
}

HttpReply ScreenApi::request(std::string_view method, std::string_view target) {
  return client_->request(method, target, {});
}

HttpReply ScreenApi::get(std::string_view target,
                         std::vector<std::pair<std::string, std::string>> headers) {
  return client_->request("GET", target, std::move(headers));
}

}  // namespace halvane_test
