#pragma once
// Opening MCP with a freshly started plugin program and collecting its tools.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "plugins/host/log_sink.hpp"
#include "plugins/host/plugin_conn.hpp"

namespace quarn_plugins::host {

inline constexpr std::string_view kMcpProtocolVersion = "2025-03-26";
inline constexpr std::string_view kMcpClientName = "halvane";
inline constexpr std::size_t kMostToolPages = 10;

struct HandshakeReply {
  quarn_core::json::Value init;               // the `initialize` result, unchecked
  std::vector<quarn_core::json::Value> tools;  // every page's tools, in order, unfiltered
};

// `initialize`, the `notifications/initialized` notification, then
// `tools/list` pages while the plugin gives a `nextCursor`, ten at most. Sets
// no time-out of its own: callers bound it.
[[nodiscard]] quarn_core::Async<quarn_core::Result<HandshakeReply>> handshake(
    PluginConn& conn, LogSink sink, std::string app_version);

}  // namespace quarn_plugins::host
