#pragma once
// The current live snapshot of one screen, as the screen endpoints, the screen
// sockets and the assistant tools see it.

#include <memory>
#include <string>
#include <string_view>

#include "collect/realtime/screen_live.hpp"
#include "core/screen/screen.hpp"
#include "server/http/async.hpp"
#include "server/runtime/live_channel.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::runtime {

struct CollectRuntime;

// The screen's latest snapshot from the realtime store, locked only for the
// look-up; when the store holds none yet, the snapshot of a collection pass of
// this one screen. Never fails. Both arguments must outlive the await.
quarn_core::Async<quarn_collect::realtime::ScreenLive> screen_snapshot(
    const AppState& state, const quarn_core::screen::Screen& screen);

// The frame of the screen's latest snapshot, whose text() is its compact
// text: the one the pass sent the screen's sockets, or one made once per
// stored snapshot, shared by every request until the next pass replaces it;
// null while the store holds none or the screen is not in the loop's screen
// set (a screen that stopped loading, or was never listed). Blocking: it may
// encode.
[[nodiscard]] std::shared_ptr<const LiveFrame> latest_live_frame(CollectRuntime& runtime,
                                                                 std::string_view screen_id);

}  // namespace halvane::runtime
