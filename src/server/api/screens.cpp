#include "server/api/screens.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/json/emitter.hpp"
#include "core/record/write.hpp"
#include "design/symbols/symbols.hpp"
#include "server/api/screen_reply.hpp"
#include "server/http/error_body.hpp"
#include "server/http/typed_reply.hpp"
#include "server/http/websocket.hpp"
#include "core/fs/file_identity.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/screen_snapshot.hpp"
#include "server/runtime/screen_ws_session.hpp"

namespace halvane::api {
namespace {

using quarn_core::screen::Screen;

struct ScreenList {
  std::vector<quarn_core::screen::ScreenSummary> screens;
};

constexpr auto record_table(std::type_identity<ScreenList>) {
  namespace r = quarn_core::record;
  return r::table<ScreenList>("ScreenList", r::required("screens", &ScreenList::screens));
}

// The loaded screen, or the reply that ends the request: 404 for an id that
// names no screen (quoted as the path gave it, blanks included), 500 with the
// outermost message when the file cannot be read or decoded.
std::variant<Screen, http::Response> load_or_reply(const AppState& state,
                                                   const http::Request& request) {
  const std::string_view id = request.param("id").value_or("");
  auto loaded = project::load_screen(state.data_dir, id);
  if (!loaded) return http::error_reply(loaded.error());
  return std::move(*loaded);
}

}  // namespace

quarn_core::Async<http::Response> list_screens(const AppState& state, http::Request& /*request*/) {
  auto listed = co_await quarn_core::run_blocking(
      [&] { return state.screen_summaries->list(state.data_dir); });
  if (!listed) co_return http::error_reply(listed.error());
  co_return http::typed_reply(ScreenList{std::move(*listed)});
}

quarn_core::Async<http::Response> list_symbols(const AppState& /*state*/,
                                               http::Request& /*request*/) {
  co_return http::typed_reply(SymbolList{quarn_design::symbols::symbol_index()});
}

quarn_core::Async<http::Response> get_screen(const AppState& state, http::Request& request) {
  auto loaded = co_await quarn_core::run_blocking([&] { return load_or_reply(state, request); });
  if (auto* reply = std::get_if<http::Response>(&loaded)) co_return std::move(*reply);
  co_return http::typed_reply(co_await screen_reply(state, std::get<Screen>(std::move(loaded))));
}

quarn_core::Async<http::Response> screen_live(const AppState& state, http::Request& request) {
  // The latest pass's snapshot, encoded once and shared, while the file of a
  // screen the loop collects still stands; anything else takes the path that
  // loads the screen and answers its faults.
  using Frame = std::shared_ptr<const runtime::LiveFrame>;
  auto frame = co_await quarn_core::run_blocking([&]() -> Frame {
    const std::string_view id = request.param("id").value_or("");
    const auto path = project::screen_file_path(state.data_dir, id);
    if (!path || !quarn_core::fs::identity_of(*path)) return nullptr;
    auto latest = runtime::latest_live_frame(*state.runtime, id);
    // Filed here, once per frame: writing megabytes is no work for the loop.
    if (latest) (void)latest->text_file();
    return latest;
  });
  if (frame) {
    // Sent from the frame, which the reply keeps: no copy per request, and
    // from its file the socket takes the pages without copying them either.
    const std::string& text = frame->text();
    const std::span bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    const http::SealedBody* file = frame->text_file();
    co_return http::Response::view(200, bytes, http::kApplicationJson, std::move(frame), file);
  }
  auto loaded = co_await quarn_core::run_blocking([&] { return load_or_reply(state, request); });
  if (auto* reply = std::get_if<http::Response>(&loaded)) co_return std::move(*reply);
  const auto live = co_await runtime::screen_snapshot(state, std::get<Screen>(loaded));
  co_return http::typed_reply(live);
}

quarn_core::Async<http::Response> screen_ws(const AppState& state, http::Request& request) {
  auto loaded = co_await quarn_core::run_blocking([&] { return load_or_reply(state, request); });
  if (auto* reply = std::get_if<http::Response>(&loaded)) co_return std::move(*reply);
  // The session starts only once the handshake has completed; the router that
  // holds the state outlives the connection.
  co_return http::accept_websocket([&state, screen = std::get<Screen>(std::move(loaded))](
                                       http::WebSocket socket) mutable -> quarn_core::Async<void> {
    co_await runtime::screen_ws_session(std::move(socket), state, std::move(screen));
  });
}

}  // namespace halvane::api
