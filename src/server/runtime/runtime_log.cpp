/*
 * Fetches the "halvane::runtime" logger from the logging module on each call.
 */
#include "server/runtime/runtime_log.hpp"

#include "server/logging/init.hpp"

namespace halvane::runtime {

spdlog::logger& runtime_log() { return logging::logger("halvane::runtime"); }

}  // namespace halvane::runtime
