#pragma once
// The screen endpoints over the real router on loopback, with a temporary data
// directory of real screen files and a complete state; the runtime's realtime
// store holds a sample snapshot of every screen written with one. A test may
// change the state before it starts the server.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collect/realtime/screen_live.hpp"
#include "server/support/router_harness.hpp"
#include "server/app_state.hpp"
#include "support/app/make_app_state.hpp"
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

  // project/screens/<folder>/screen.json with `text`; with `live`, the
  // realtime store holds sample_live(folder) as that screen's snapshot.
  void write_screen(std::string_view folder, std::string_view text, bool live = true) const;
  // A small valid screen document.
  [[nodiscard]] static std::string screen_json(std::string_view id,
                                               std::string_view archetype = "process");

  // Starts the server over the state as it stands.
  void start();
  [[nodiscard]] std::uint16_t port() const { return server_->port(); }
  [[nodiscard]] HttpReply get(std::string_view target,
                              std::vector<std::pair<std::string, std::string>> headers = {});
  [[nodiscard]] HttpReply request(std::string_view method, std::string_view target,
                                  std::vector<std::pair<std::string, std::string>> headers = {});

  TempDir dir;
  // The state the server hands its handlers, built as the program builds it.
  std::shared_ptr<halvane::AppState> state = make_app_state(dir);

 private:
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<TestClient> client_;
};

}  // namespace halvane_test
