#pragma once
// One live screen page: the socket a screen's WebSocket upgrade hands over,
// fed with the screen's snapshots for as long as the page stays open.

#include <functional>

#include "collect/realtime/screen_live.hpp"
#include "core/screen/screen.hpp"
#include "server/app_state.hpp"
#include "server/http/async.hpp"
#include "server/http/websocket.hpp"

namespace halvane::runtime {

// Where a session takes the screen's current snapshot from.
using SnapshotSource = std::function<quarn_core::Async<quarn_collect::realtime::ScreenLive>(
    const AppState&, const quarn_core::screen::Screen&)>;

// Owns the socket, the state and the screen loaded at the upgrade. Sends the
// current snapshot as the first text message, then reads until the client
// closes or the connection fails; pings are answered with a pong of the same
// payload by the socket itself, every other frame is ignored. A server stop
// closes the socket with 1001, which ends the session like a client close.
quarn_core::Async<void> screen_ws_session(http::WebSocket socket, AppState state,
                                    quarn_core::screen::Screen screen);

// The same session over another snapshot source.
quarn_core::Async<void> screen_ws_session(http::WebSocket socket, AppState state,
                                    quarn_core::screen::Screen screen, SnapshotSource snapshot);

}  // namespace halvane::runtime
