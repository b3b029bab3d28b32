#pragma once
// The tool connection of a started plugin program: each call is one
// `tools/call` request on the program's connection.

#include <sys/types.h>

#include "plugins/host/log_sink.hpp"
#include "plugins/host/plugin_conn.hpp"
#include "plugins/host/tool_connection.hpp"

namespace quarn_plugins::host {

class ProcessTools final : public ToolConnection {
 public:
  ProcessTools(PluginConn conn, LogSink sink) : conn_(std::move(conn)), sink_(std::move(sink)) {}

  // The result as the program sent it (not yet capped).
  [[nodiscard]] quarn_core::Async<ToolResult> call_tool(std::string tool,
                                                        quarn_core::json::Value arguments,
                                                        std::chrono::milliseconds timeout) override;
  [[nodiscard]] bool has_process() const override { return true; }
  [[nodiscard]] bool in_step() const override { return conn_.in_step(); }
  // An error of the question counts as still running.
  [[nodiscard]] std::optional<std::string> exited() override;
  void kill() override { conn_.kill(); }
  void close_input() override { conn_.close_input(); }
  void terminate() override { conn_.terminate(); }
  [[nodiscard]] pid_t pid() const { return conn_.pid(); }

 private:
  PluginConn conn_;
  LogSink sink_;
};

}  // namespace quarn_plugins::host
