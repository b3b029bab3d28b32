#pragma once
// The Windows-service commands. This build runs on no Windows, so each one
// answers with its error after checking what it was given.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "server/cli/cli.hpp"

namespace halvane::cli {

// The lower-case name of the operating system this program was built for.
[[nodiscard]] std::string_view platform_short_name();

// What a service installer is given: copies of the global options and of one
// set of install arguments.
struct ServiceOptions {
  std::string service_name;
  std::string display_name;
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> ulto_url;
  std::optional<quarn_core::net::SocketAddress> listen;
  bool start_after_install = true;

  [[nodiscard]] static ServiceOptions from_args(const Cli& line, const InstallArgs& args);
  friend bool operator==(const ServiceOptions&, const ServiceOptions&) = default;
};

[[nodiscard]] quarn_core::Error service_unsupported_error();
[[nodiscard]] quarn_core::Error service_run_error(
    std::string_view service_name, const std::optional<std::filesystem::path>& config);

// The error a service command ends with on this platform.
[[nodiscard]] quarn_core::Error service_command_error(const Cli& line, const ServiceCommand& verb);

}  // namespace halvane::cli
