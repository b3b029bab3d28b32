#include "server/runtime/screen_snapshot.hpp"

#include <optional>
#include <span>
#include <utility>

#include "server/app_state.hpp"
#include "server/runtime/collect_once.hpp"
#include "server/runtime/collect_runtime.hpp"

namespace halvane::runtime {

quarn_core::Async<quarn_collect::realtime::ScreenLive> screen_snapshot(
    const AppState& state, const quarn_core::screen::Screen& screen) {
  auto live = state.runtime->realtime.lock()->latest_snapshot(screen.id);
  if (live) co_return std::move(*live);
  // The pass stores and publishes the snapshot too; it builds one per screen.
  auto built = co_await collect_once(*state.runtime, std::span(&screen, 1), false);
  if (built.empty()) co_return quarn_collect::realtime::ScreenLive{};
  co_return std::move(built.front());
}

}  // namespace halvane::runtime
