#pragma once
// The line through which the host calls one plugin's tools: one MCP
// `tools/call` per call, answered with its result or a text for people. The
// process runner gives each started plugin one over its standard input and
// output; tests give a scripted one.

#include <chrono>
#include <optional>
#include <string>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"

namespace quarn_plugins::host {

// The `result` of the `tools/call` answer (as a rule an object with `content`
// and `isError`; `isError` true still counts as a result here), or a failure
// worded for people: `upstream` when the plugin failed (its error answer, its
// process, its line, the time-out), other kinds for what the host refuses.
using ToolResult = quarn_core::Result<quarn_core::json::Value>;

class ToolConnection {
 public:
  virtual ~ToolConnection() = default;

  // The host bounds the call by `timeout` on its own timer and drops an answer
  // that comes later, so an implementation need not watch the time-out; it is
  // passed on for one that can stop waiting sooner. The call may outlive the
  // caller's wait and must hold whatever it needs until it ends.
  [[nodiscard]] virtual quarn_core::Async<ToolResult> call_tool(
      std::string tool, quarn_core::json::Value arguments, std::chrono::milliseconds timeout) = 0;

  // A connection to a started program: the host notices its exit, and kills
  // and restarts it after a failed or overrun call. A stand-in without a
  // process answers as the host words its answers and is never restarted.
  [[nodiscard]] virtual bool has_process() const { return false; }
  // After a failed call: whether the program's line still pairs requests with
  // answers (it answered with an error of its own), so the program is kept.
  [[nodiscard]] virtual bool in_step() const { return true; }
  // How the program ended ("exit status: 3"), once it has; none while it runs.
  [[nodiscard]] virtual std::optional<std::string> exited() { return std::nullopt; }
  // SIGKILL to the program's group, without waiting.
  virtual void kill() {}
  // The gentle stop: its standard input closed (the end of input asks an MCP
  // server to exit), then SIGTERM to its group; neither waits.
  virtual void close_input() {}
  virtual void terminate() {}
};

}  // namespace quarn_plugins::host
