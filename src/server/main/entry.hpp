#pragma once
// The program entry of halvane-bin: the command-line client, a one-shot
// subcommand, or the server, decided from the arguments.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/environment.hpp"
#include "server/main/features.hpp"
#include "server/main/server_config.hpp"

namespace halvane::main {

using quarn_platform::Environment;

// What the entry hands work to. A null service is a feature this build lacks.
struct Features {
  std::function<int(const std::vector<std::string>& args)> run_client;
  std::function<quarn_core::Status(const ServerConfig&, std::string_view run_mode)> serve;
  ReceiveServices* receive = nullptr;
  ClientServices* clients = nullptr;
  PrototypeImporter* importer = nullptr;

  // Everything this build of the program contains.
  [[nodiscard]] static Features built_in();
};

// The client's arguments when `argv` (argv[0] the program path) selects the
// command-line client before any parsing: a program named quarn in any ASCII
// case, or a first argument "cli" or starting with "quarn_" or "plugin__".
[[nodiscard]] std::optional<std::vector<std::string>> client_mode_args(
    const std::vector<std::string>& argv);

// Runs the program and returns its exit status: 0, 1 after the failure
// report on `err`, 2 for a usage error, or the client's status.
int run(const std::vector<std::string>& argv, const Environment& env, const Features& features,
        std::ostream& out, std::ostream& err);

// The failure report: "Error: ", the message and, when there are causes, a
// blank line, "Caused by:" and the causes.
void report_failure(const quarn_core::Error& error, std::ostream& err);

// run() over the process arguments, environment and standard streams.
int run_process(int argc, char** argv);

}  // namespace halvane::main
