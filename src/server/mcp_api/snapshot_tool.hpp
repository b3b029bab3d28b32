#pragma once
// quarn_snapshot: a stored screen as the console draws it, photographed by a
// local headless Chrome, Chromium or Edge and answered as a summary text
// block and a PNG image block. Reads project files only.

#include <chrono>
#include <span>
#include <string_view>

#include "core/async/async.hpp"
#include "core/json/value.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::mcp_api {

inline constexpr std::chrono::seconds kSnapshotTimeLimit{25};

// Where a browser is looked for when QUARN_CHROME_BIN names none, in order.
[[nodiscard]] std::span<const std::string_view> default_browser_paths();

// What tests change: where the browser is looked for and how long it may run.
struct SnapshotOptions {
  std::span<const std::string_view> browsers = default_browser_paths();
  std::chrono::milliseconds time_limit = kSnapshotTimeLimit;
};

// The whole tool result, the success form or an error result.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> snapshot_screen(
    quarn_core::json::Value arguments, const AppState& state, SnapshotOptions options = {});

// The dispatcher's branch: the arguments go to snapshot_screen unread.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> snapshot_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);

}  // namespace halvane::mcp_api
