/*
 * Wraps a tool call as a request on the program's connection and passes on what that connection
 * knows of the program's exit.
 */
#include "plugins/host/process_tools.hpp"

#include <utility>

namespace quarn_plugins::host {

namespace json = quarn_core::json;

quarn_core::Async<ToolResult> ProcessTools::call_tool(std::string tool, json::Value arguments,
                                                      std::chrono::milliseconds /*timeout*/) {
  json::Value params = json::Object{{"arguments", std::move(arguments)}, {"name", std::move(tool)}};
  std::string method = "tools/call";
  co_return co_await request(conn_, std::move(method), std::move(params), sink_);
}

std::optional<std::string> ProcessTools::exited() {
  auto status = conn_.exited();
  // A failed question ends here as none, the same answer as for a program still running.
  if (!status) return std::nullopt;
  return *status;
}

}  // namespace quarn_plugins::host
