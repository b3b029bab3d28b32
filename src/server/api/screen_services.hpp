#pragma once
// What the screen endpoints call outside themselves, gathered in one place so
// that tests can put scripted stand-ins in: the project store's screen reads,
// the design engine's layout, symbols and symbol index, and the collection
// runtime's snapshot and live session.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/screen/screen.hpp"
#include "core/screen/screen_summary.hpp"
#include "design/layout/screen_layout.hpp"
#include "design/symbols/symbol_records.hpp"
#include "server/app_state.hpp"
#include "server/http/async.hpp"
#include "server/http/websocket.hpp"
#include "server/runtime/screen_ws_session.hpp"

namespace halvane::api {

struct ScreenServices {
  // None for an id outside the screen-id rule or without a screen file.
  std::function<quarn_core::Result<std::optional<quarn_core::screen::Screen>>(
      const std::filesystem::path& data_dir, std::string_view id)>
      load_screen;
  std::function<quarn_design::layout::ScreenLayout(const quarn_core::screen::Screen&)>
      compute_layout;
  std::function<quarn_design::symbols::SymbolMap(const quarn_core::screen::Screen&)>
      resolve_screen_symbols;
  std::function<std::span<const quarn_design::symbols::SymbolEntry>()> symbol_index;
  runtime::SnapshotSource screen_snapshot;
  std::function<quarn_core::Async<void>(http::WebSocket, AppState, quarn_core::screen::Screen)>
      screen_ws_session;
};

// The services in force.
[[nodiscard]] const ScreenServices& screen_services();

}  // namespace halvane::api
