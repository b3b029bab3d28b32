#pragma once
// The screen endpoints: the screen list, the symbol library, one screen with everything needed
// to draw it, its live snapshot and its live socket. None takes the project
// lock or writes a file.

#include "core/async/async.hpp"
#include "server/app_state.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace halvane::api {

// GET /screens: {"screens":[ScreenSummary…]} by id.
quarn_core::Async<http::Response> list_screens(const AppState& state, http::Request& request);

// GET /symbols: {"count":N,"items":[SymbolEntry…]} in index order.
quarn_core::Async<http::Response> list_symbols(const AppState& state, http::Request& request);

// GET /screens/{id}: screen, archetype_desc, layout, symbols and snapshot.
quarn_core::Async<http::Response> get_screen(const AppState& state, http::Request& request);

// GET /screens/{id}/live: the screen's current snapshot.
quarn_core::Async<http::Response> screen_live(const AppState& state, http::Request& request);

// GET /ws/screens/{id}, after the upgrade checks: the screen is loaded before
// the upgrade is accepted, and the live session gets the loaded screen.
quarn_core::Async<http::Response> screen_ws(const AppState& state, http::Request& request);

}  // namespace halvane::api
