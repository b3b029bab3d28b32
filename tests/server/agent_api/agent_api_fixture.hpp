#pragma once
// The agent routes served on 127.0.0.1 over a fresh data directory with a
// clock the test moves, calls of one handler with headers built by hand (a
// peer other than loopback, no Host), and the files the tests compare.
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/store/session_store.hpp"
#include "core/async/async.hpp"
#include "server/app_state.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/peer/peer.hpp"
#include "server/routes/app_router.hpp"
#include "server/routes/router.hpp"
#include "server/support/beast_request.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"
#include "support/manual_clock.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace halvane_test {

using AgentHeaders = std::vector<std::pair<std::string, std::string>>;
inline const AgentHeaders kAgentJson = {{"Content-Type", "application/json"}};

// The whole file, or nothing when there is none.
inline std::optional<std::string> agent_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct HandlerReply {
  unsigned status = 0;
  std::string body;
};

// Who sends a request at handler level: the stamped peer and the Host, each
// left out when none.
struct Sender {
  std::optional<std::string> peer = "127.0.0.1";
  std::optional<std::string> host = "127.0.0.1:8620";
};

struct AgentApi {
  AgentApi()
      : state(make_app_state(tmp, {.clock = &clock})),
        server(halvane::routes::app_service(state)),
        client(server.port()) {}

  [[nodiscard]] quarn_agent::store::SessionStore& sessions() const {
    return *state->agent->sessions;
  }
  [[nodiscard]] std::filesystem::path settings_path() const {
    return state->data_dir / "agent-model.json";
  }
  [[nodiscard]] std::optional<std::string> settings_file() const {
    return agent_file(settings_path());
  }

  HttpReply send(std::string_view method, std::string_view target, AgentHeaders headers = {},
                 std::string_view body = {}) {
    return client.request(method, target, std::move(headers), body);
  }

  // Calls the handler as the router does, after its route's access, with a
  // request read from `body` (a JSON body when not empty), the sender's
  // headers and the path captures.
  template <class Handler>
  HandlerReply call(Handler handler, const Sender& from, std::string_view body = {},
                    std::vector<std::pair<std::string, std::string>> params = {}) {
    std::string lines;
    if (!body.empty()) lines += "Content-Type: application/json\r\n";
    boost::asio::io_context ioc;
    BeastRequest raw(ioc, raw_request(lines, body));
    halvane::http::Request& request = raw.request();
    if (from.host) {
      request.headers().set("Host", *from.host);
    } else {
      request.headers().erase("Host");
    }
    if (from.peer) request.headers().add(halvane::peer::kPeerIpHeader, *from.peer);
    for (auto& [k, v] : params) request.params().add(k, v);
    if constexpr (std::is_convertible_v<Handler, halvane::routes::ApiHandler>) {
      if (const auto* row = halvane::routes::row_of(handler)) {
        auto refused =
            run_awaitable(ioc, halvane::routes::access_refusal(row->access, *state, request));
        if (refused) return {refused->status(), std::string(refused->body_text())};
      }
    }
    halvane::http::Response r = run_awaitable(ioc, handler(*state, request));
    return {r.status(), std::string(r.body_text())};
  }

  ManualClock clock;
  TempDir tmp;
  std::shared_ptr<halvane::AppState> state;
  TestServer server;
  TestClient client;
};

}  // namespace halvane_test
