#include "server/main/serve.hpp"

#include "server/logging/init.hpp"
#include "server/main/not_built.hpp"

namespace halvane::main {

quarn_core::Status serve_console(const ServerConfig& config, std::string_view /*run_mode*/) {
  logging::init(config.data_dir, config.log_level, config.log_retention_days);
  // The runtime, the shutdown signal and the server itself come with serving.
  return std::unexpected(not_built_error("服务端", "serving"));
}

}  // namespace halvane::main
