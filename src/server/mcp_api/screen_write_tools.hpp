#pragma once
// The tools that write screens: a whole save, a list of partial edits, and
// the auto-binding of points to tags. A direct write is the screen change of
// changes/screen_changes.hpp: it checks first, holds the project lock only for
// the file work (save, symbol misses, tag sync), releases it and answers after
// one collection pass. A dry run previews a
// change plan instead and takes no lock. Argument errors answer before any
// lock is taken and write nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/async/async.hpp"
#include "core/json/value.hpp"
#include "core/screen/screen.hpp"
#include "design/autobind/candidate.hpp"
#include "design/autobind/records.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::mcp_api {

// quarn_save_screen: a whole screen document, topology-checked, saved with a
// copy of the previous file, its symbol misses recorded and, unless
// `sync_tags` is false, its missing tags added.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> save_screen_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);

// quarn_patch_screen: the ops applied to the stored screen under the project
// lock, from the load to the tag sync, so concurrent patches never lose an edit.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> patch_screen_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);

// What quarn_auto_bind gathers and rates with; tests put recorders in.
struct AutoBindServices {
  quarn_core::Async<std::vector<quarn_design::autobind::BindCandidate>> (*candidates)(
      const AppState& state, std::optional<std::string> ulto_url, bool include_ulto);
  quarn_design::autobind::AutoBindReport (*rate)(
      const quarn_core::screen::Screen& screen,
      std::span<const quarn_design::autobind::BindCandidate> candidates, std::uint32_t min_score,
      bool overwrite);
};

[[nodiscard]] const AutoBindServices& default_auto_bind_services();

// quarn_auto_bind: the report for a stored screen, computed without the lock;
// with `apply` the report is written into a copy reloaded under the lock.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> auto_bind_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> auto_bind_tool_with(
    const AutoBindServices& services, const AppState& state, quarn_core::json::Value arguments);

}  // namespace halvane::mcp_api
