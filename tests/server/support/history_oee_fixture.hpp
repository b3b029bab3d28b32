#pragma once
// The history and equipment-statistics endpoints over the real router on
// loopback: a temporary data directory of real project files, a complete state
// on a manual clock, and the real history engine on data/history and the real
// OEE engine on data/oee.sqlite. A test writes its project, and may record
// history through the engine, before it starts the server.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/history/group.hpp"
#include "core/tag_table/live_value.hpp"
#include "server/support/router_harness.hpp"
#include "server/app_state.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/temp_dir.hpp"

namespace halvane_test {

class HistoryOeeApi {
 public:
  HistoryOeeApi();
  ~HistoryOeeApi();

  // Starts the server over the state as it stands.
  void start();

  // A JSON body with its Content-Type (none without a body).
  HttpReply send(std::string_view method, std::string_view target, std::string_view body = {},
                 std::vector<std::pair<std::string, std::string>> headers = {});
  HttpReply get(std::string_view target) { return send("GET", target); }
  // A new connection, after a reply that closed the last one.
  void reconnect();
  [[nodiscard]] std::uint16_t port() const { return server_->port(); }
  // The reply's body as JSON; a test failure and null when it does not parse.
  [[nodiscard]] static nlohmann::ordered_json body_of(const HttpReply& reply);

  // One tick of `groups` through the history engine at the clock's now.
  void record(const std::vector<quarn_core::history::HistoryGroup>& groups,
              const quarn_core::tag_table::LiveValues& values);
  // Good numeric samples of `tag` every second from the clock's now, which
  // ends one second after the last.
  void record_every_second(std::string_view tag, int samples);

  [[nodiscard]] std::filesystem::path history_dir() const;
  [[nodiscard]] std::filesystem::path oee_db() const;

  TempDir dir;
  ManualClock clock;
  ProjectDir project{dir.data_dir()};
  std::shared_ptr<halvane::AppState> state;

 private:
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<TestClient> client_;
};

// A good numeric live value.
[[nodiscard]] quarn_core::tag_table::LiveValue good_value(std::string name, double value);

// A group recording every second.
[[nodiscard]] quarn_core::history::HistoryGroup every_second(std::string id,
                                                             std::vector<std::string> tags);

}  // namespace halvane_test
