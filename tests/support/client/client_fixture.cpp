/*
 * Runs the command-line client inside the test process with its output captured, and scripts the
 * `/mcp` endpoint it talks to. The scripted handler runs on the gateway's thread while the test
 * sets replies from its own, so both go through one mutex in a shared block. Calls are not stored
 * here: the accessors recover them by parsing the bodies the gateway recorded.
 */
#include "support/client/client_fixture.hpp"

#include <sstream>

#include "client/run_client.hpp"
#include "platform/environment.hpp"

namespace halvane_test {

ClientRun run_quarn(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                    std::chrono::milliseconds fixed_timeout) {
  std::ostringstream out, err;
  quarn_client::ClientIo io;
  io.env = quarn_platform::Environment::of(std::move(env));
  io.out = &out;
  io.err = &err;
  io.fixed_timeout = fixed_timeout;
  const int status = quarn_client::run_client(args, kClientVersion, io);
  return {status, out.str(), err.str()};
}

ScriptedMcp::ScriptedMcp(nlohmann::json tools) {
  shared_->tools = std::move(tools);
  // The handler holds its own reference to the shared block. shared_ is declared after gateway and
  // so destroyed first, while the gateway's thread may still be answering.
  gateway.set_handler("/mcp", [shared = shared_](const RecordedRequest& request) {
    const auto body = nlohmann::json::parse(request.body);
    std::lock_guard lock(shared->mutex);
    // Any method other than tools/list gets the call result, which has an empty content array
    // until answer_calls replaces it.
    nlohmann::json result = body["method"] == "tools/list"
                                ? nlohmann::json{{"tools", shared->tools}}
                                : shared->call_result;
    return ScriptedReply::json(nlohmann::json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", result}}.dump());
  });
}

void ScriptedMcp::answer_calls(nlohmann::json result) {
  std::lock_guard lock(shared_->mutex);
  shared_->call_result = std::move(result);
}

// Looks at each recorded request whatever its path, so a body that is not JSON makes this throw.
std::vector<nlohmann::json> ScriptedMcp::call_params() const {
  std::vector<nlohmann::json> calls;
  for (const auto& r : gateway.requests()) {
    const auto body = nlohmann::json::parse(r.body);
    if (body["method"] == "tools/call") calls.push_back(body["params"]);
  }
  return calls;
}

std::vector<std::string> ScriptedMcp::methods() const {
  std::vector<std::string> out;
  for (const auto& r : gateway.requests())
    out.push_back(nlohmann::json::parse(r.body)["method"].get<std::string>());
  return out;
}

nlohmann::json sample_tools() {
  return nlohmann::json::parse(R"([
    {"name":"quarn_screen_view","description":"看一张画面的布局和数值。第二句不进摘要。",
     "inputSchema":{"type":"object","required":["id"],"properties":{
       "id":{"type":"string","description":"画面 ID"},
       "view":{"type":"string","enum":["2d","visual",3],"description":"视图"},
       "width":{"type":"integer"},
       "tags":{"type":"array"}}}},
    {"name":"quarn_tags_list","description":"列出点表\n第二行","inputSchema":{"type":"object"}},
    {"name":"quarn_snapshot","description":"截图",
     "inputSchema":{"type":"object","required":["id"],"properties":{"id":{"type":"string"}}}},
    {"name":"plugin__demo__echo",
     "description":"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十。后面",
     "inputSchema":{"type":"object","required":["a","b"],"properties":{"a":{"type":"integer"},"b":{}}}}
  ])");
}

}  // namespace halvane_test
