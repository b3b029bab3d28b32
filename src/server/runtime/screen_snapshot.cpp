#include "server/runtime/screen_snapshot.hpp"

namespace halvane::runtime {

http::Async<quarn_collect::realtime::ScreenLive> screen_snapshot(
    const AppState& /*state*/, const quarn_core::screen::Screen& /*screen*/) {
  co_return quarn_collect::realtime::ScreenLive{};
}

}  // namespace halvane::runtime
