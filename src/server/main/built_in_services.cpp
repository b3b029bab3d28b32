/*
 * Puts the push settings and the assistant integration behind the abstract service interfaces that
 * the entry calls. Each override forwards to a free function, and structured results are moved
 * field by field into view types, so the callers depend on the views alone. Errors travel on
 * unchanged as the unexpected value. Two accessors at the end hand out the shared instances.
 */
#include "server/main/built_in_services.hpp"

#include <utility>

#include "server/assistants/install.hpp"
#include "server/assistants/locations.hpp"
#include "server/assistants/mcp_url.hpp"
#include "server/assistants/statuses.hpp"
#include "server/push/settings.hpp"

namespace halvane::main {

namespace fs = std::filesystem;
using quarn_core::Result;

namespace {

// Takes the settings by value, so the strings of the settings and of each event can be moved into
// the view. Events keep their order.
ReceiveSettingsView view_of(push::ReceiveSettings settings) {
  ReceiveSettingsView view{.enabled = settings.enabled,
                           .key = std::move(settings.key),
                           .key_created_at = std::move(settings.key_created_at)};
  view.events.reserve(settings.events.size());
  for (auto& e : settings.events)
    view.events.push_back({.at = std::move(e.at),
                           .ip = std::move(e.ip),
                           .from = std::move(e.from),
                           .action = std::move(e.action),
                           .ok = e.ok,
                           .detail = std::move(e.detail)});
  return view;
}

// For calls that can fail: the error is moved on as it is, and a value goes through the overload
// above.
Result<ReceiveSettingsView> view_of(Result<push::ReceiveSettings> settings) {
  if (!settings) return std::unexpected(std::move(settings.error()));
  return view_of(std::move(*settings));
}

class PushReceive final : public ReceiveServices {
 public:
  ReceiveSettingsView load_receive_settings(const fs::path& data_dir) override {
    // Loading gives plain settings, not a Result, so this picks the first overload and has no
    // error to pass on.
    return view_of(push::load_receive_settings(data_dir));
  }
  Result<ReceiveSettingsView> set_receive_enabled(const fs::path& data_dir, bool enabled) override {
    return view_of(push::set_receive_enabled(data_dir, enabled));
  }
  Result<ReceiveSettingsView> rotate_receive_key(const fs::path& data_dir) override {
    return view_of(push::rotate_receive_key(data_dir));
  }
  std::string normalize_receive_key(std::string_view key) override {
    return push::normalize_receive_key(key);
  }
  std::string format_receive_key(std::string_view key) override {
    return push::format_receive_key(key);
  }
};

// A command-line run has no plugin data location, so the statuses and the
// install see no plugin skills.
class Assistants final : public ClientServices {
 public:
  Result<fs::path> client_home() override { return assistants::client_home(); }
  Result<std::string> validate_mcp_url(std::string_view url) override {
    return assistants::validate_mcp_url(url);
  }
  std::vector<ClientInfoView> client_statuses(const fs::path& home,
                                              std::string_view mcp_url) override {
    std::vector<ClientInfoView> out;
    // The strings are moved out of the returned list, whose order the view keeps.
    for (auto& c : assistants::client_statuses(home, mcp_url, assistants::enabled_plugin_skills()))
      out.push_back({.name = std::move(c.name),
                     .detected = c.detected,
                     .installed = c.installed,
                     .needs_update = c.needs_update,
                     .skills_installed = c.skills_installed,
                     .skills_total = c.skills_total,
                     .config_path = std::move(c.config_path)});
    return out;
  }
  Result<ClientActionView> install_client(const fs::path& home, std::string_view client,
                                          std::string_view mcp_url, bool uninstall) override {
    auto done = assistants::install_client(home, client, mcp_url, uninstall);
    // Must come before any use of done->, which is valid only when a value is held. An empty
    // backup_path makes the entry leave out its backup line.
    if (!done) return std::unexpected(std::move(done.error()));
    return ClientActionView{.message = std::move(done->message),
                            .config_path = std::move(done->config_path),
                            .backup_path = std::move(done->backup_path)};
  }
};

}  // namespace

ReceiveServices& built_in_receive_services() {
  // Built on the first call, which the language makes thread-safe, and alive until the process
  // exits. Callers may therefore keep the address, as Features::built_in does, but must not delete
  // it.
  static PushReceive services;
  return services;
}

ClientServices& built_in_client_services() {
  static Assistants services;
  return services;
}

}  // namespace halvane::main
