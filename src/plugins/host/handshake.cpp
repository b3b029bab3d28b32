/*
 * Runs the opening exchange over one connection in a fixed order: initialize, the initialized
 * notification, then the tool pages. A failed send or request ends it with that error, and the
 * tools gathered so far are dropped.
 */
#include "plugins/host/handshake.hpp"

#include <optional>
#include <utility>

namespace quarn_plugins::host {

namespace json = quarn_core::json;
using quarn_core::Async;
using quarn_core::Result;

Async<Result<HandshakeReply>> handshake(PluginConn& conn, LogSink sink, std::string app_version) {
  json::Object init_params{
      {"capabilities", json::Object{}},
      {"clientInfo", json::Object{{"name", kMcpClientName}, {"version", std::move(app_version)}}},
      {"protocolVersion", kMcpProtocolVersion}};
  auto init = co_await request(conn, "initialize", json::Value(std::move(init_params)), sink);
  if (!init) co_return std::unexpected(std::move(init.error()));
  json::Object initialized{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  // A notification carries no id and gets no answer, so it is sent without waiting for one.
  auto sent = co_await send_line(conn, json::Value(std::move(initialized)));
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  HandshakeReply reply{.init = std::move(*init), .tools = {}};
  std::optional<std::string> cursor;
  for (std::size_t page = 0; page < kMostToolPages; ++page) {
    json::Object params;
    if (cursor) params.insert_or_assign("cursor", *cursor);
    auto listed = co_await request(conn, "tools/list", json::Value(std::move(params)), sink);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    const json::Object* body = listed->if_object();
    // A result that is no object ends the listing without an error, keeping the earlier pages.
    if (body == nullptr) break;
    if (const json::Value* tools = body->find("tools"); tools != nullptr && tools->is_array())
      for (const json::Value& tool : tools->as_array()) reply.tools.push_back(tool);
    // A missing or non-string cursor marks the last page.
    const json::Value* next = body->find("nextCursor");
    if (next == nullptr || !next->is_string()) break;
    cursor = next->as_string();
  }
  co_return reply;
}

}  // namespace quarn_plugins::host
