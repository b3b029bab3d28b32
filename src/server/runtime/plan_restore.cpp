/*
 * Walks one folder once and rebuilds the map of pending plans from its JSON files, deleting those
 * that do not decode or are too old.
 */
#include "server/runtime/plan_restore.hpp"

#include <string_view>
#include <system_error>

#include "core/saturating.hpp"
#include "core/text/utf8.hpp"
#include "server/mcp_plan/plan_store.hpp"
#include "server/os/read_file.hpp"

namespace halvane::runtime {

namespace fs = std::filesystem;
using quarn_core::saturating_sub;

namespace {

// The part after the last "."; none when the only "." starts the name.
bool has_json_extension(std::string_view name) {
  // "a.b.json" passes; ".json" has its dot at 0 and fails, as do "a.JSON" and "a.json.tmp".
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

}  // namespace

std::map<std::string, mcp_plan::PersistedPlan> restore_pending_plans(const fs::path& dir,
                                                                     std::int64_t now_ms) {
  std::map<std::string, mcp_plan::PersistedPlan> plans;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return plans;
  // A listing that fails midway ends the loop and keeps the plans read so far.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (!has_json_extension(path.filename().native())) continue;
    auto text = os::read_file(path);
    if (!text || !quarn_core::text::is_valid_utf8(*text)) continue;

    auto plan = mcp_plan::read_persisted_plan(*text);
    // The subtraction saturates, so an extreme timestamp cannot overflow. An age equal to the
    // limit is still kept.
    if (!plan || saturating_sub(now_ms, plan->created_at_ms) > mcp_plan::kPlanMaxAgeMs) {
      std::error_code gone;
      fs::remove(path, gone);
      continue;
    }
    // The key needs its own string, since the plan holding the id is moved into the map by the
    // same call.
    std::string id = plan->id;
    plans.insert_or_assign(std::move(id), std::move(*plan));
  }
  return plans;
}

}  // namespace halvane::runtime
