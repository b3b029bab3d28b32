/*
 * Runs the application's router on a test server with real history and OEE engines under a manual
 * clock. The constructor opens both engines and installs them in the state's runtime; start then
 * builds the server and a client over that state, and send goes through the client. The record
 * functions bypass HTTP and write straight to the history engine, so they also work before start.
 * Engine, state and test share the one clock, so samples carry the time the test has set.
 */
#include "server/support/history_oee_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "server/support/fixture_assets.hpp"
#include "history/oee_store/oee_engine.hpp"
#include "server/routes/app_router.hpp"
#include "server/app/build_app.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/app/make_app_state.hpp"

namespace halvane_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

HistoryOeeApi::HistoryOeeApi() : state(make_app_state(dir, {.clock = &clock})) {
  auto history = halvane::runtime::open_history_engine(history_dir(), clock);
  auto oee = quarn_history::oee_store::open_stored(oee_db(), {.clock = &clock, .warn = {}});
  // Either engine failing to open stops the fixture here, before anything is installed, so no test
  // runs against a half-equipped state.
  if (!history || !oee) throw std::runtime_error("HistoryOeeApi: an engine did not open");
  state->runtime->history.install(std::move(*history));
  state->runtime->oee.install(std::move(*oee));
}

HistoryOeeApi::~HistoryOeeApi() {
  // The client goes first so that its connection is closed before the server shuts down.
  client_.reset();
  server_.reset();
}

void HistoryOeeApi::start() {
  server_ = std::make_unique<TestServer>(halvane::routes::app_service(
      state, {.api = std::nullopt, .mcp = std::nullopt, .assets = &fixture_console_assets}));
  client_ = std::make_unique<TestClient>(server_->port());
}

// Needs a started server, since the port is read from it; the server and its state carry on
// unchanged.
void HistoryOeeApi::reconnect() { client_ = std::make_unique<TestClient>(server_->port()); }

HttpReply HistoryOeeApi::send(std::string_view method, std::string_view target,
                              std::string_view body,
                              std::vector<std::pair<std::string, std::string>> headers) {
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return client_->request(method, target, std::move(headers), body);
}

nlohmann::ordered_json HistoryOeeApi::body_of(const HttpReply& reply) {
  // Parsing with exceptions off gives a discarded value on bad input. It is reported as a
  // non-fatal failure and swapped for null, so the calling test keeps running.
  auto parsed = nlohmann::ordered_json::parse(reply.body, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << reply.body;
  return parsed.is_discarded() ? nlohmann::ordered_json() : parsed;
}

void HistoryOeeApi::record(const std::vector<quarn_core::history::HistoryGroup>& groups,
                           const quarn_core::tag_table::LiveValues& values) {
  // The engine stays locked until this function returns, which covers both the tick and the check
  // of its result.
  auto engine = state->runtime->history.lock();
  auto recorded = engine->record_tick(groups, values, clock.now_ms());
  // A fatal assertion leaves just this function; a caller such as record_every_second goes on with
  // its next sample.
  ASSERT_TRUE(recorded) << recorded.error().joined();
}

void HistoryOeeApi::record_every_second(std::string_view tag, int samples) {
  const std::vector groups{every_second("rec", {std::string(tag)})};
  for (int i = 0; i < samples; ++i) {
    quarn_core::tag_table::LiveValues values;
    // The sample's index is its value: 3 samples starting at time T store 0 at T, 1 at T+1s and 2
    // at T+2s, and leave the clock at T+3s.
    values.emplace(std::string(tag), good_value(std::string(tag), i));
    record(groups, values);
    clock.advance(1s);
  }
}

fs::path HistoryOeeApi::history_dir() const { return dir.data_dir() / "data" / "history"; }
fs::path HistoryOeeApi::oee_db() const { return dir.data_dir() / "data" / "oee.sqlite"; }

quarn_core::tag_table::LiveValue good_value(std::string name, double value) {
  quarn_core::tag_table::LiveValue v;
  v.name = std::move(name);
  v.value = quarn_core::screen::PointValue(value);
  v.quality = quarn_core::screen::PointQuality::good;
  return v;
}

quarn_core::history::HistoryGroup every_second(std::string id, std::vector<std::string> tags) {
  quarn_core::history::HistoryGroup g = group_named(std::move(id), std::move(tags));
  g.mode = quarn_core::history::HistoryMode::periodic;
  // Matches the one-second step by which record_every_second moves the clock, so its successive
  // ticks are one full interval apart.
  g.interval_sec = 1;
  return g;
}

}  // namespace halvane_test
