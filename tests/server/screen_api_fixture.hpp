#pragma once
// The screen endpoints over the real router on loopback, with a temporary data
// directory of real screen files. The services are those in force, except
// that the collection runtime's snapshot is a delayed scripted one (also in
// the live session); a test may change any of them before it starts the
// server.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collect/realtime/screen_live.hpp"
#include "router_harness.hpp"
#include "server/api/screen_delete.hpp"
#include "server/api/screen_services.hpp"
#include "support/temp_dir.hpp"

namespace halvane_test {

// A snapshot with something in every part, so a lost or reordered key shows.
[[nodiscard]] quarn_collect::realtime::ScreenLive sample_live(std::string_view screen_id);
// Its compact text.
[[nodiscard]] std::string sample_live_text(std::string_view screen_id);

class ScreenApi {
 public:
  ScreenApi();
  ~ScreenApi();

  // project/screens/<folder>/screen.json with `text`.
  void write_screen(std::string_view folder, std::string_view text) const;
  // A small valid screen document.
  [[nodiscard]] static std::string screen_json(std::string_view id,
                                               std::string_view archetype = "process");

  // Starts the server over the services as they stand; later changes are not seen.
  void start();
  [[nodiscard]] std::uint16_t port() const { return server_->port(); }
  [[nodiscard]] HttpReply get(std::string_view target,
                              std::vector<std::pair<std::string, std::string>> headers = {});
  [[nodiscard]] HttpReply request(std::string_view method, std::string_view target);

  TempDir dir;
  halvane::api::ScreenServices services;
  halvane::api::ScreenDeleteServices delete_services;
  // The state the server hands its handlers; its project lock is a real one.
  halvane::AppState state;
  // How often the store was asked for a screen.
  std::shared_ptr<std::atomic<int>> loads = std::make_shared<std::atomic<int>>(0);
  // How long the snapshot stand-in waits before it answers.
  std::chrono::milliseconds snapshot_delay{30};

 private:
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<TestClient> client_;
};

}  // namespace halvane_test
