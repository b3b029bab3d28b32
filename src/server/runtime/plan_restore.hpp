#pragma once
// Reads back the change plans that were still pending when the server last
// stopped.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "server/mcp_plan/persisted_plan.hpp"

namespace halvane::runtime {

// The plans of `dir` by id, as of `now_ms`. Only names whose extension is
// exactly "json" count; entries that cannot be read stay as they are; files
// that do not decode, the action included, and plans older than the limit are
// deleted. A later file
// with the same id wins in memory while both stay on disk. A folder that
// cannot be listed restores nothing and is not created. Logs nothing.
[[nodiscard]] std::map<std::string, mcp_plan::PersistedPlan> restore_pending_plans(
    const std::filesystem::path& dir, std::int64_t now_ms);

}  // namespace halvane::runtime
