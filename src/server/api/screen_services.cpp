/*
 * Binds the screen endpoints to the real project store, design library and collection runtime. The
 * two-argument endpoints are thin wrappers: each passes the table from screen_services() to an
 * overload of the same name that takes the services first. Code that needs other services can call
 * those overloads with a table of its own.
 */
#include "server/api/screen_services.hpp"

#include <utility>

#include "design/layout/compute_layout.hpp"
#include "design/symbols/symbols.hpp"
#include "server/api/screens.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/screen_snapshot.hpp"

namespace halvane::api {

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. The language runs this initialisation once even when several threads arrive together.
const ScreenServices& screen_services() {
  static const ScreenServices services{
      .load_screen = [](const std::filesystem::path& data_dir,
                        std::string_view id) { return project::load_screen(data_dir, id); },
      .compute_layout =
          [](const quarn_core::screen::Screen& s) {
            return quarn_design::layout::compute_layout(s);
          },
      .resolve_screen_symbols =
          [](const quarn_core::screen::Screen& s) {
            return quarn_design::symbols::resolve_screen_symbols(s);
          },
      .symbol_index = [] { return quarn_design::symbols::symbol_index(); },
      .screen_snapshot =
          [](const AppState& state, const quarn_core::screen::Screen& s) {
            return runtime::screen_snapshot(state, s);
          },
      .screen_ws_session =
          [](http::WebSocket socket, AppState state, quarn_core::screen::Screen s) {
            return runtime::screen_ws_session(std::move(socket), std::move(state), std::move(s));
          },
  };
  return services;
}

quarn_core::Async<http::Response> list_symbols(AppState state, http::Request& request) {
  // The extra first argument selects the other overload; without it the call would come back to
  // this function.
  return list_symbols(screen_services(), std::move(state), request);
}

quarn_core::Async<http::Response> get_screen(AppState state, http::Request& request) {
  return get_screen(screen_services(), std::move(state), request);
}

quarn_core::Async<http::Response> screen_live(AppState state, http::Request& request) {
  return screen_live(screen_services(), std::move(state), request);
}

quarn_core::Async<http::Response> screen_ws(AppState state, http::Request& request) {
  return screen_ws(screen_services(), std::move(state), request);
}

quarn_core::Async<http::Response> list_screens(AppState state, http::Request& request) {
  return list_screens(screen_services(), std::move(state), request);
}

}  // namespace halvane::api
