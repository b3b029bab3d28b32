#pragma once
// Where the server keeps its data and how its start-up settings are found:
// the data root, config.toml and the effective settings.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/environment.hpp"
#include "core/net/socket_address.hpp"

namespace halvane::main {

using quarn_platform::Environment;

struct ServerConfig {
  quarn_core::net::SocketAddress listen;
  std::filesystem::path data_dir;
  std::string log_level;
  std::uint32_t log_retention_days = 0;

  // 127.0.0.1:8620, the default data directory, "info", 14. Reads the
  // environment at every call.
  [[nodiscard]] static ServerConfig defaults(const Environment& env = Environment::process());

  // The error for a config.toml key other than the four known ones.
  [[nodiscard]] static quarn_core::Error unknown_field_error(std::string_view key);

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// QUARN_DATA_ROOT, else $HOME/.halvane, else <temporary folder>/halvane; a
// relative root is taken from the working directory. Never fails.
[[nodiscard]] std::filesystem::path data_root(const Environment& env = Environment::process());

// Reads and decodes one configuration file; absent keys take their defaults.
[[nodiscard]] quarn_core::Result<ServerConfig> load_config_file(
    const std::filesystem::path& path, const Environment& env = Environment::process());

// The effective settings from --config, --data-dir and --listen, the
// environment and the configuration file; `data_dir` is the directory to use.
[[nodiscard]] quarn_core::Result<ServerConfig> resolve_settings(
    const std::optional<std::filesystem::path>& config,
    const std::optional<std::filesystem::path>& data_dir,
    const std::optional<quarn_core::net::SocketAddress>& listen,
    const Environment& env = Environment::process());

}  // namespace halvane::main
