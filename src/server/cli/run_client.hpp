#pragma once
// The command-line client of a running server: a command or MCP tool with its
// arguments, without the program path.

#include <string>
#include <vector>

namespace halvane::cli {

[[nodiscard]] int run_client(const std::vector<std::string>& args);

}  // namespace halvane::cli
