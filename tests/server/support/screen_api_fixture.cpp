/*
 * Puts the screen endpoints behind a real server for tests and talks to them through a single
 * client. A test writes screen files, and with them stored snapshots, into the shared state, calls
 * start(), then sends requests. sample_live feeds both the store and, through sample_live_text,
 * the text a test expects, so the two agree as long as both use the same screen id. The server and
 * client pointers are null until start(), so requests and port() need it first.
 */
#include "server/support/screen_api_fixture.hpp"

#include <fmt/format.h>

#include "server/support/fixture_assets.hpp"
#include "server/routes/app_router.hpp"
#include "server/runtime/collect_runtime.hpp"

namespace halvane_test {

quarn_collect::realtime::ScreenLive sample_live(std::string_view screen_id) {
  namespace rt = quarn_collect::realtime;
  rt::ScreenLive live;
  live.timestamp = "2024-05-06 07:08:09";
  live.tick = 7;
  // The screen id goes into `detail`, the one value here that differs between screens, so a
  // snapshot served for the wrong screen shows.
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
  live.trends["pv"].push_back({.t = "07:08:09", .v = 1.5});
  return live;
}

std::string sample_live_text(std::string_view screen_id) {
  std::string out;
  quarn_collect::realtime::append_live(out, sample_live(screen_id));
  return out;
}

ScreenApi::ScreenApi() = default;

ScreenApi::~ScreenApi() {
  // The client goes first, so it never outlives the server it talks to.
  client_.reset();
  server_.reset();
}

void ScreenApi::write_screen(std::string_view folder, std::string_view text, bool live) const {
  dir.write(std::filesystem::path("data/project/screens") / std::string(folder) / "screen.json",
            text);
  // The snapshot is stored under the folder name; an id inside `text` is not looked at.
  if (live) state->runtime->realtime.lock()->replace_snapshot(folder, sample_live(folder));
}

std::string ScreenApi::screen_json(std::string_view id, std::string_view archetype) {
  // Doubled braces are fmt's escape for a literal brace. The arguments go in unescaped, so they
  // must hold no quote or backslash.
  return fmt::format(R"({{"id":"{}","title":"画面 {}","archetype":"{}"}})", id, id, archetype);
}

void ScreenApi::start() {
  server_ = std::make_unique<TestServer>(halvane::routes::app_service(
      state, {.api = std::nullopt, .mcp = std::nullopt, .assets = &fixture_console_assets}));
  client_ = std::make_unique<TestClient>(server_->port());
}

HttpReply ScreenApi::request(std::string_view method, std::string_view target,
                             std::vector<std::pair<std::string, std::string>> headers) {
  return client_->request(method, target, std::move(headers));
}

HttpReply ScreenApi::get(std::string_view target,
                         std::vector<std::pair<std::string, std::string>> headers) {
  return client_->request("GET", target, std::move(headers));
}

}  // namespace halvane_test
