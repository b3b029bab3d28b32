/*
 * Ignores its arguments, writes one not-built error line to stderr without adding a newline, and
 * returns 1.
 */
#include "server/cli/run_client.hpp"

#include <cstdio>

#include "server/not_built.hpp"

namespace halvane::cli {

int run_client(const std::vector<std::string>& /*args*/) {
  const std::string line =
      "Error: " + not_built_error("命令行客户端", "the command-line client").report();
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

}  // namespace halvane::cli
