/*
 * Sets up a temporary data directory, an app state over it, a running server and one connected
 * client, so that a test is a request followed by a look at the settings file. Requests pass
 * through the real router, while the directory and state stay open to the test for preparing files
 * and checking results.
 */
#pragma once
// The backup endpoints served on 127.0.0.1 over a fresh data directory, and
// the reads of `backup.json` their tests compare.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "server/app_state.hpp"
#include "server/routes/app_router.hpp"
#include "server/support/request_headers.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"
#include "support/temp_dir.hpp"

namespace halvane_test {

inline Headers remote_json() { return {kRemote[0], kJson[0]}; }

// The whole file, or nothing when there is none.
inline std::optional<std::string> file_text(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are on disk, so comparing two reads shows any change at
  // all.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct BackupApi {
  explicit BackupApi(AppStateOptions options = {})
      : state(make_app_state(tmp, options)),
        server(halvane::routes::app_service(state)),
        client(server.port()) {}

  [[nodiscard]] std::filesystem::path data_dir() const { return state->data_dir; }
  [[nodiscard]] std::optional<std::string> settings_file() const {
    return file_text(state->data_dir / "backup.json");
  }

  HttpReply send(std::string_view method, std::string_view target, Headers headers = {},
                 std::string_view body = {}) {
    return client.request(method, target, std::move(headers), body);
  }

  // The order of these four members is a rule: each is built from the one before it, and they are
  // destroyed in reverse, so the client and server go before the state and its directory.
  TempDir tmp;
  std::shared_ptr<halvane::AppState> state;
  TestServer server;
  TestClient client;
};

}  // namespace halvane_test
