#pragma once
// The tool-call part of the plugin host: the refusals it can tell from the
// records, then under the plugin's connection lock the start on demand and
// the call raced against its time-out, with the restart after a failure.
//
// Threads: any event loop; a call waits on a timer of the caller's executor.
// A call may start a program, kill one and count its failure, so it changes
// the records and the supervisor it was given, which outlive the caller.

#include <chrono>
#include <string_view>

#include "core/async/async.hpp"
#include "core/json/value.hpp"
#include "plugins/host/host_env.hpp"
#include "plugins/host/plugin_records.hpp"
#include "plugins/host/plugin_supervisor.hpp"
#include "plugins/host/tool_connection.hpp"

namespace quarn_plugins::host {

class ToolCaller {
 public:
  static constexpr std::chrono::milliseconds kDefaultCallTimeout{10'000};

  ToolCaller(const HostEnv& env, PluginRecords& records, PluginSupervisor& supervisor)
      : env_(env), records_(records), supervisor_(supervisor) {}
  ToolCaller(const ToolCaller&) = delete;
  ToolCaller& operator=(const ToolCaller&) = delete;

  // Calls one tool of the plugin and waits at most `timeout` for its result.
  // Refuses, without reaching the plugin or waiting for its connection lock,
  // a tool whose name looks like a device write, an id not installed, a
  // broken plugin, a tool an own-form manifest does not declare and a
  // disabled plugin. Under the connection lock: an exited program is
  // noticed; a plugin without a program waiting out its back-off is refused,
  // else started and handshaken on demand. A program's result is capped; its
  // transport failure or overrun kills it and schedules the restart. A
  // stand-in connection's answers, its time-out ("调用 {} 超时（{} 毫秒）")
  // included, are handed on as they are. The ids and arguments are taken
  // before this returns.
  [[nodiscard]] quarn_core::Async<ToolResult> call_tool_timeout(std::string_view plugin_id,
                                                                std::string_view tool,
                                                                quarn_core::json::Value arguments,
                                                                std::chrono::milliseconds timeout);
  [[nodiscard]] quarn_core::Async<ToolResult> call_tool(std::string_view plugin_id,
                                                        std::string_view tool,
                                                        quarn_core::json::Value arguments) {
    return call_tool_timeout(plugin_id, tool, std::move(arguments), kDefaultCallTimeout);
  }

 private:
  const HostEnv& env_;
  PluginRecords& records_;
  PluginSupervisor& supervisor_;
};

}  // namespace quarn_plugins::host
