#pragma once
// The server's command line: three global options and ten subcommands.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/net/socket_address.hpp"

namespace halvane::cli {

inline constexpr const char* kProgramName = "halvane";
inline constexpr const char* kProgramVersion = "0.2.0";
inline constexpr const char* kDefaultServiceName = "Halvane";

// Options of installing the Windows service.
struct InstallArgs {
  std::string service_name = kDefaultServiceName;
  std::string display_name = "Halvane Service";
  std::optional<std::string> ulto_url;
  bool no_start = false;
  friend bool operator==(const InstallArgs&, const InstallArgs&) = default;
};

namespace service_command {
struct Install {
  InstallArgs args;
  friend bool operator==(const Install&, const Install&) = default;
};
// The six verbs that carry only a service name; the tag keeps them apart.
enum class Verb { Uninstall, Start, Stop, Restart, Status, Run };
template <Verb V>
struct NamedVerb {
  std::string service_name = kDefaultServiceName;
  friend bool operator==(const NamedVerb&, const NamedVerb&) = default;
};
using Uninstall = NamedVerb<Verb::Uninstall>;
using Start = NamedVerb<Verb::Start>;
using Stop = NamedVerb<Verb::Stop>;
using Restart = NamedVerb<Verb::Restart>;
using Status = NamedVerb<Verb::Status>;
using Run = NamedVerb<Verb::Run>;
}  // namespace service_command

using ServiceCommand =
    std::variant<service_command::Install, service_command::Uninstall, service_command::Start,
                 service_command::Stop, service_command::Restart, service_command::Status,
                 service_command::Run>;

namespace command {
struct ImportPrototype {
  std::filesystem::path from;
  std::optional<std::string> screen;
  friend bool operator==(const ImportPrototype&, const ImportPrototype&) = default;
};
struct InitConfig {
  std::filesystem::path out = "config.toml";
  bool force = false;
  friend bool operator==(const InitConfig&, const InitConfig&) = default;
};
struct Service {
  ServiceCommand command;
  friend bool operator==(const Service&, const Service&) = default;
};
struct Install {
  InstallArgs args;
  friend bool operator==(const Install&, const Install&) = default;
};
struct Uninstall {
  std::string service_name = kDefaultServiceName;
  friend bool operator==(const Uninstall&, const Uninstall&) = default;
};
struct Status {
  std::string service_name = kDefaultServiceName;
  friend bool operator==(const Status&, const Status&) = default;
};
struct ConnectAi {
  std::optional<std::string> client;
  std::string url = "http://127.0.0.1:8620/mcp";
  bool uninstall = false;
  friend bool operator==(const ConnectAi&, const ConnectAi&) = default;
};
struct Cli {
  std::vector<std::string> args;
  friend bool operator==(const Cli&, const Cli&) = default;
};
struct Receive {
  bool enable = false;
  bool disable = false;
  bool rotate = false;
  friend bool operator==(const Receive&, const Receive&) = default;
};
struct InstallCli {
  std::optional<std::filesystem::path> dir;
  bool if_missing = false;
  friend bool operator==(const InstallCli&, const InstallCli&) = default;
};
}  // namespace command

using Command =
    std::variant<command::ImportPrototype, command::InitConfig, command::Service, command::Install,
                 command::Uninstall, command::Status, command::ConnectAi, command::Cli,
                 command::Receive, command::InstallCli>;

// How parsing ended without a command line to run: help or version (status
// 0, text for standard output) or a usage error (status 2, text for standard
// error).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

struct Cli {
  std::optional<std::filesystem::path> config;
  std::optional<quarn_core::net::SocketAddress> listen;
  std::optional<std::filesystem::path> data_dir;
  std::optional<Command> command;  // none: serve

  // Parses the process arguments (argv[0] is the program path). Help,
  // version and usage errors print and end the process.
  static Cli parse(int argc, char** argv);

  friend bool operator==(const Cli&, const Cli&) = default;
};

// The parse itself, ending nothing: `argv[0]` is the program path, shown in
// the usage line by its file name.
[[nodiscard]] std::variant<Cli, ParseExit> parse_args(const std::vector<std::string>& argv);

}  // namespace halvane::cli
