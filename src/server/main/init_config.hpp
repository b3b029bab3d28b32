#pragma once
// `init-config`: writes a commented config.toml from the default settings and
// the --listen and --data-dir options. No configuration file is read.

#include <ostream>

#include "core/error.hpp"
#include "server/cli/cli.hpp"
#include "platform/environment.hpp"

namespace halvane::main {

using quarn_platform::Environment;

[[nodiscard]] quarn_core::Status init_config(const cli::command::InitConfig& cmd,
                                             const cli::Cli& line, const Environment& env,
                                             std::ostream& out);

}  // namespace halvane::main
