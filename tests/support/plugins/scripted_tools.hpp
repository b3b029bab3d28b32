#pragma once
// A stand-in for plugin processes: tool connections that answer from a script
// per tool name and record every call. An outcome can wait on a real Asio
// timer, move a ManualClock while the call runs, or hold the call until the
// test releases it. A tool without a script fails the way a plugin that
// lacks or hides it does.
//
//   ScriptedTools tools;
//   tools.set("probe", ToolOutcome::text(R"({"online":true})").delayed(50ms));
//   host.install({"m", "M", std::nullopt, manifest, tools.connection("m")});

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "plugins/host/tool_connection.hpp"

namespace halvane_test {

class ManualClock;

// One call as the connection received it.
struct ToolCall {
  std::string plugin_id;
  std::string tool;
  std::string arguments;  // compact JSON text, keys in byte order
  std::chrono::milliseconds timeout{0};

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ToolOutcome {
  quarn_plugins::host::ToolResult result;
  std::chrono::milliseconds delay{0};    // waited on an Asio timer before answering
  std::chrono::milliseconds advance{0};  // added to the script's clock when the call arrives
  bool hold = false;                     // answers only after ScriptedTools::release

  // This result value, as the plugin host hands it on.
  static ToolOutcome value(quarn_core::json::Value result);
  // An MCP result {"content":[{"type":"text","text":text}],"isError":is_error}.
  static ToolOutcome text(std::string text, bool is_error = false);
  // The call fails with this text, as the host words its failures, of kind
  // unavailable as a plugin that cannot answer.
  static ToolOutcome failure(std::string text);

  [[nodiscard]] ToolOutcome delayed(std::chrono::milliseconds d) const;
  [[nodiscard]] ToolOutcome advancing(std::chrono::milliseconds d) const;
  [[nodiscard]] ToolOutcome held() const;
};

class ScriptedTools {
 public:
  // `clock` is what `advancing` outcomes move; it must outlive every call.
  explicit ScriptedTools(ManualClock* clock = nullptr);
  ~ScriptedTools();
  ScriptedTools(const ScriptedTools&) = delete;
  ScriptedTools& operator=(const ScriptedTools&) = delete;

  // The outcome of every later call of `tool`, for any plugin.
  void set(std::string tool, ToolOutcome outcome);
  // Used once, before the standing outcome; queued ones go in order.
  void enqueue(std::string tool, ToolOutcome outcome);

  // A connection of plugin `plugin_id` over this script; it keeps the script
  // alive as long as the host holds it.
  [[nodiscard]] std::shared_ptr<quarn_plugins::host::ToolConnection> connection(
      std::string plugin_id) const;

  // Every call so far, in arrival order.
  [[nodiscard]] std::vector<ToolCall> calls() const;
  [[nodiscard]] std::vector<ToolCall> calls_of(std::string_view tool) const;

  // Lets every call held now answer; later held calls hold again.
  void release();
  // Calls waiting for release now.
  [[nodiscard]] std::size_t held_count() const;
  // Waits until at least `count` calls are held; false when `limit` passed first.
  [[nodiscard]] bool wait_until_held(std::size_t count, std::chrono::milliseconds limit) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The failure text of a plugin that lacks or hides the tool.
[[nodiscard]] std::string missing_tool_text(std::string_view plugin, std::string_view tool);

}  // namespace halvane_test
