#pragma once
// One live screen page: the socket a screen's WebSocket upgrade hands over,
// fed with the screen's snapshots for as long as the page stays open.

#include "collect/realtime/screen_live.hpp"
#include "core/screen/screen.hpp"
#include "server/app_state.hpp"
#include "server/http/async.hpp"
#include "server/http/websocket.hpp"

namespace halvane::runtime {

// Owns the socket and the screen loaded at the upgrade; `state` must outlive
// the session. Counts itself as a subscriber of the screen for as long as it
// runs, sends the current snapshot (screen_snapshot) as the first text
// message and then every snapshot a pass publishes for the screen. Ends when
// the client closes, the connection fails, a send fails or the screen is
// deleted. Pings are answered with a pong of the same payload by the socket
// itself, every other frame is ignored. A server stop closes the socket with
// 1001, which ends the session like a client close.
quarn_core::Async<void> screen_ws_session(http::WebSocket socket, const AppState& state,
                                          quarn_core::screen::Screen screen);

}  // namespace halvane::runtime
