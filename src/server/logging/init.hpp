#pragma once
// The process-wide log pipeline of the server: the filter, the line format and
// the daily file writer with its copy to standard error.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <spdlog/logger.h>

#include "core/clock.hpp"

namespace halvane::logging {

// Installs the pipeline once, writing into <data_dir>/logs. The filter is the
// QUARN_LOG variable when all of it reads, else `log_level` read leniently
// (each skipped directive noted on standard error). A later call changes and
// reports nothing. Never fails. The clock must live until the process ends.
void init(const std::filesystem::path& data_dir, std::string_view log_level,
          std::uint32_t log_retention_days,
          const quarn_core::Clock& clock = quarn_core::system_clock());

// The logger of a module, named by its target ("halvane::runtime"). It lives
// until the process ends; events logged before `init` are dropped.
spdlog::logger& logger(std::string_view target);

}  // namespace halvane::logging
