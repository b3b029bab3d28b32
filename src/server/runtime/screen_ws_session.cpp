#include "server/runtime/screen_ws_session.hpp"

#include <string>
#include <utility>

#include "server/runtime/screen_snapshot.hpp"

namespace halvane::runtime {

quarn_core::Async<void> screen_ws_session(http::WebSocket socket, const AppState& state,
                                          quarn_core::screen::Screen screen) {
  const auto live = co_await screen_snapshot(state, screen);
  std::string text;
  quarn_collect::realtime::append_live(text, live);
  if (!co_await socket.send_text(std::move(text))) co_return;
  // Frames from the page carry no commands.
  for (;;) {
    auto more = co_await socket.skip();
    if (!more || !*more) co_return;
  }
}

}  // namespace halvane::runtime
