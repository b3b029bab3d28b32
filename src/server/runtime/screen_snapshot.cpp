#include "server/runtime/screen_snapshot.hpp"

#include <optional>
#include <utility>

#include "server/app_state.hpp"
#include "server/runtime/collect_runtime.hpp"

namespace halvane::runtime {

quarn_core::Async<quarn_collect::realtime::ScreenLive> screen_snapshot(
    const AppState& state, const quarn_core::screen::Screen& screen) {
  auto live = state.runtime->realtime.lock()->latest_snapshot(screen.id);
  if (live) co_return std::move(*live);
  co_return quarn_collect::realtime::ScreenLive{};
}

}  // namespace halvane::runtime
