#include "server/runtime/screen_ws_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string>
#include <utility>
#include <variant>

#include "server/runtime/screen_snapshot.hpp"
#include "server/runtime/screen_subscription.hpp"

namespace halvane::runtime {

namespace {

// Until the page closes or the connection fails. Frames from the page carry
// no commands; pings are answered by the socket while it reads.
quarn_core::Async<void> read_until_closed(http::WebSocket& socket) {
  for (;;) {
    auto more = co_await socket.skip();
    if (!more || !*more) co_return;
  }
}

// Until the screen's channel ends (the screen was deleted) or a send fails. A
// page that fell behind simply goes on with the oldest snapshot still held:
// every frame is a whole snapshot.
quarn_core::Async<void> forward_snapshots(http::WebSocket& socket, LiveReceiver& receiver) {
  for (;;) {
    const LiveReceived got = co_await receiver.recv();
    if (const auto* message = std::get_if<LiveMessage>(&got)) {
      // `got` holds the frame until the send ends: every session sends the
      // one text.
      if (!co_await socket.send_shared_text((*message)->text())) co_return;
    } else if (std::holds_alternative<LiveEnded>(got)) {
      co_return;
    }
  }
}

}  // namespace

quarn_core::Async<void> screen_ws_session(http::WebSocket socket, const AppState& state,
                                          quarn_core::screen::Screen screen) {
  // Subscribed before the first snapshot is taken, so that no pass published
  // meanwhile is missed; the page may see the same state twice.
  ScreenSubscription subscription = subscribe_screen(state.runtime, screen.id);
  const auto live = co_await screen_snapshot(state, screen);
  std::string text;
  quarn_collect::realtime::append_live(text, live);
  if (!co_await socket.send_text(std::move(text))) co_return;
  // The socket offers no combined wait: whichever side ends first cancels the
  // other (a cancelled read drops the connection).
  using boost::asio::experimental::awaitable_operators::operator||;
  co_await (read_until_closed(socket) || forward_snapshots(socket, subscription.receiver()));
}

}  // namespace halvane::runtime
