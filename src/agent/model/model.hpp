#pragma once
// The one language-model service the chat agent talks to: the connection, the
// settings kept in agent-model.json, the settings form and the views of them.
// The API key is the user's secret: it lives in Model (and the form) only;
// ModelInfo and ModelView say whether one is stored and never hold it.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/record/fields.hpp"

namespace quarn_agent::model {

struct Model {
  std::string id;  // the settings endpoint always stores "default"
  std::string name;
  std::string api = "chat-completions";  // "chat-completions", "responses" or "anthropic"
  std::string base_url;
  std::string key;  // never logged, shown or returned
  std::string model_id;
  bool enabled = true;
  std::uint32_t context_tokens = 200000;
  std::vector<std::uint32_t> context_tiers;
  bool supports_tools = false;
  bool supports_images = false;
  std::vector<std::string> reasoning;  // effort levels; the first one is in force
  std::string thinking;                // thinking style; empty is the protocol's default
  std::optional<std::uint64_t> timeout_ms;

  friend bool operator==(const Model&, const Model&) = default;
};

constexpr auto record_table(std::type_identity<Model>) {
  namespace r = quarn_core::record;
  using R = Model;
  return r::table<R>(
      "Model", r::defaulted("id", &R::id), r::defaulted("name", &R::name),
      r::defaulted("api", &R::api), r::defaulted("base_url", &R::base_url),
      r::defaulted("key", &R::key), r::defaulted("model_id", &R::model_id),
      r::defaulted("enabled", &R::enabled), r::defaulted("context_tokens", &R::context_tokens),
      r::defaulted("context_tiers", &R::context_tiers),
      r::defaulted("supports_tools", &R::supports_tools),
      r::defaulted("supports_images", &R::supports_images),
      r::defaulted("reasoning", &R::reasoning), r::defaulted("thinking", &R::thinking),
      r::optional_defaulted("timeout_ms", &R::timeout_ms).write(r::Write::null_when_absent));
}

// The settings as agent-model.json keeps them.
struct AgentModelConfig {
  Model model;
  bool allow_http = false;  // the user accepted plain http to another computer
  std::string updated_at;   // local time of the last save, "%Y-%m-%d %H:%M:%S"
  // Outcome of the last connection test of this very service; none when
  // untested or when the service changed since.
  std::optional<bool> last_probe_ok;
  std::string last_probe_msg;

  // Enabled, with a base URL and a model id that are not blank.
  [[nodiscard]] bool is_configured() const;

  friend bool operator==(const AgentModelConfig&, const AgentModelConfig&) = default;
};

constexpr auto record_table(std::type_identity<AgentModelConfig>) {
  namespace r = quarn_core::record;
  using R = AgentModelConfig;
  return r::table<R>("AgentModelConfig", r::defaulted("model", &R::model),
                     r::defaulted("allow_http", &R::allow_http),
                     r::defaulted("updated_at", &R::updated_at),
                     r::optional_defaulted("last_probe_ok", &R::last_probe_ok),
                     r::defaulted("last_probe_msg", &R::last_probe_msg));
}

// What a settings form submits; the input of validate, which reads neither
// `key` nor the two `supports_` flags.
struct ModelForm {
  std::string name;
  std::string api;
  std::string base_url;
  std::string key;
  std::vector<std::string> model_ids;  // the ids to add
  std::vector<std::uint32_t> context_tiers;
  std::uint32_t context_tokens = 0;  // the default window
  std::vector<std::string> reasoning;
  std::string thinking;
  std::optional<std::uint64_t> timeout_ms;
  bool supports_tools = false;
  bool supports_images = false;
  bool allow_http = false;
};

// The public description of a Model.
struct ModelInfo {
  std::string target;            // display_url of the base URL
  std::uint32_t context = 0;     // the window in force (default_context)
  bool has_key = false;          // a key is stored, blank or not

  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

// The settings as the console shows them. A value-initialised view is the
// view of no configuration at all.
struct ModelView {
  bool configured = false;
  std::string name;
  std::string api = "chat-completions";
  std::string target;
  std::string model_id;
  bool has_key = false;
  bool allow_http = false;
  bool supports_tools = true;
  std::uint32_t context_tokens = 128000;  // the window in force, not the stored value
  std::optional<std::uint64_t> timeout_ms;
  std::string updated_at;
  std::optional<bool> last_probe_ok;
  std::string last_probe_msg;
  bool can_edit = false;        // set by the endpoint for this requester
  bool can_apply_plan = false;  // set by the endpoint for this requester

  friend bool operator==(const ModelView&, const ModelView&) = default;
};

constexpr auto record_table(std::type_identity<ModelView>) {
  namespace r = quarn_core::record;
  using R = ModelView;
  return r::table<R>(
      "ModelView", r::defaulted("configured", &R::configured), r::defaulted("name", &R::name),
      r::defaulted("api", &R::api), r::defaulted("target", &R::target),
      r::defaulted("model_id", &R::model_id), r::defaulted("has_key", &R::has_key),
      r::defaulted("allow_http", &R::allow_http),
      r::defaulted("supports_tools", &R::supports_tools),
      r::defaulted("context_tokens", &R::context_tokens),
      r::optional_defaulted("timeout_ms", &R::timeout_ms).write(r::Write::null_when_absent),
      r::defaulted("updated_at", &R::updated_at),
      r::optional_defaulted("last_probe_ok", &R::last_probe_ok).write(r::Write::null_when_absent),
      r::defaulted("last_probe_msg", &R::last_probe_msg),
      r::defaulted("can_edit", &R::can_edit), r::defaulted("can_apply_plan", &R::can_apply_plan));
}

}  // namespace quarn_agent::model
