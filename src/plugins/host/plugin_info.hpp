#pragma once
// The status record of one installed plugin as the console and the MCP tools
// show it, with its tool entries and its background-service status. Each is
// handed out as a JSON value: every key always there (null when absent), the
// keys in byte order at every level.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "plugins/host/plugin_state.hpp"
#include "plugins/manifest/manifest.hpp"

namespace quarn_plugins::host {

// One tool of a plugin with its lending state.
struct LentTool {
  std::string name;
  std::string mcp_name;  // the lent name, "plugin__<id>__<tool>"
  std::string title;
  std::string description;
  bool read_only = false;  // annotations.readOnlyHint is the boolean true
  bool lent = false;
  bool lent_overridden = false;  // an explicit choice is stored
  bool available = false;        // among the shown tools

  [[nodiscard]] quarn_core::json::Value to_json() const;
  friend bool operator==(const LentTool&, const LentTool&) = default;
};

struct ServiceStatus {
  std::string command;  // command and arguments joined by single spaces
  std::string label;
  bool autostart = true;
  bool running = false;
  std::optional<std::uint32_t> pid;
  std::uint32_t restarts = 0;
  std::optional<std::string> last_error;

  [[nodiscard]] quarn_core::json::Value to_json() const;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct PluginInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  std::optional<std::string> icon;
  std::optional<std::string> author;
  std::optional<std::string> homepage;
  std::vector<std::string> tags;
  std::string kind;  // "process" or "declarative"
  std::vector<std::string> extension_points;
  bool enabled = true;
  PluginState state = PluginState::stopped;
  std::string state_label;
  std::optional<std::string> last_error;
  std::vector<std::string> warnings;
  std::uint32_t restarts = 0;
  std::optional<std::uint64_t> retry_in_sec;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> uptime_sec;
  std::vector<LentTool> tools;
  std::vector<std::string> skills;
  std::vector<manifest::AskPreset> ask;
  std::vector<std::string> data_access;
  std::optional<std::string> run_command;
  std::optional<std::string> ui_entry;
  std::optional<std::string> ui_tool;
  std::optional<std::string> compat;
  std::vector<std::string> compat_notes;
  std::optional<ServiceStatus> service;
  std::optional<std::string> prev_version;
  std::string installed_at;
  std::string source;
  std::string dir;

  [[nodiscard]] quarn_core::json::Value to_json() const;
  friend bool operator==(const PluginInfo&, const PluginInfo&) = default;
};

// The lent name under which assistants see a plugin's tool.
[[nodiscard]] std::string lent_name(std::string_view plugin_id, std::string_view tool);

}  // namespace quarn_plugins::host
