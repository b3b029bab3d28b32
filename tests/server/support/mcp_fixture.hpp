#pragma once
// The /mcp routes over loopback with recording stand-ins for the tools: two
// built-in branches and the plugin API's dispatcher note every call (name,
// arguments, local flag, in order) and answer the arguments they got.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "server/support/router_harness.hpp"
#include "server/app_state.hpp"
#include "server/mcp_api/call_tool.hpp"
#include "server/mcp_api/mcp_post.hpp"
#include "support/temp_dir.hpp"

namespace halvane_test {

struct RecordedCall {
  std::string name;
  quarn_core::json::Value arguments;
  bool local = false;
};

// Every call the recording routes saw since the last clear.
std::vector<RecordedCall>& recorded_calls();

// Branches for `quarn_reference` and `quarn_check`, and the recording plugin dispatcher.
const halvane::mcp_api::ToolRoutes& recording_routes();

class McpServer {
  TempDir tmp_;  // first: the state is built over it

 public:
  // `machine` is the host name the server answers to besides addresses and localhost.
  explicit McpServer(std::string machine = "");

  // The state, changed before start() only.
  std::shared_ptr<halvane::AppState> state;
  // The batch limits the endpoint keeps, changed before start() only.
  halvane::mcp_api::BatchLimits limits;

  void start();
  [[nodiscard]] std::uint16_t port() const { return server_->port(); }

  // A JSON POST /mcp on a new connection.
  HttpReply post(std::string_view body,
                 std::vector<std::pair<std::string, std::string>> headers = {});
  HttpReply get(std::string_view path,
                std::vector<std::pair<std::string, std::string>> headers = {});

 private:
  std::string machine_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace halvane_test
