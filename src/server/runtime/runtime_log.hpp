#pragma once
// The logger of the collection runtime.

namespace spdlog {
class logger;
}

namespace halvane::runtime {

[[nodiscard]] spdlog::logger& runtime_log();

}  // namespace halvane::runtime
