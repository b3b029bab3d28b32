#pragma once
// The current live snapshot of one screen, as the screen endpoints, the screen
// sockets and the assistant tools see it.

#include "collect/realtime/screen_live.hpp"
#include "core/screen/screen.hpp"
#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::runtime {

// The screen's latest snapshot from the realtime store, locked only for the
// look-up; when the store holds none yet, the snapshot of a collection pass of
// this one screen. Never fails. Both arguments must outlive the await.
quarn_core::Async<quarn_collect::realtime::ScreenLive> screen_snapshot(
    const AppState& state, const quarn_core::screen::Screen& screen);

}  // namespace halvane::runtime
