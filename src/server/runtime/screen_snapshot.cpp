/*
 * Serves a screen's latest snapshot, either as data or as an encoded frame. The first path falls
 * back to a collection pass when nothing is stored; the second reuses a kept or sent frame before
 * making one. Its locks are taken in turn, never nested, so state may change between them.
 */
#include "server/runtime/screen_snapshot.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "server/app_state.hpp"
#include "server/runtime/collect_once.hpp"
#include "server/runtime/collect_runtime.hpp"

namespace halvane::runtime {

quarn_core::Async<quarn_collect::realtime::ScreenLive> screen_snapshot(
    const AppState& state, const quarn_core::screen::Screen& screen) {
  // The guard ends with this statement, so the lock is not held across the co_await below.
  auto live = state.runtime->realtime.lock()->latest_snapshot(screen.id);
  if (live) co_return std::move(*live);
  // The pass stores and publishes the snapshot too; it builds one per screen.
  auto built = co_await collect_once(*state.runtime, std::span(&screen, 1), false);
  if (built.empty()) co_return quarn_collect::realtime::ScreenLive{};
  co_return std::move(built.front());
}

std::shared_ptr<const LiveFrame> latest_live_frame(CollectRuntime& runtime,
                                                   std::string_view screen_id) {
  {
    const auto set = runtime.screen_set.lock();
    if (!set->screens ||
        std::none_of(set->screens->begin(), set->screens->end(),
                     [&](const quarn_core::screen::Screen& s) { return s.id == screen_id; }))
      return nullptr;
  }
  const auto snapshot = runtime.realtime.lock()->shared_snapshot(screen_id);
  if (!snapshot) return nullptr;
  std::shared_ptr<const LiveFrame> frame;
  {
    const auto texts = runtime.live_texts.lock();
    if (const auto it = texts->find(screen_id); it != texts->end()) {
      auto& held = it->second;
      // Compares the snapshot pointer, not its contents: a frame counts as current only if it
      // shares the very object now stored.
      if (held.kept && held.kept->shared_live() == snapshot) return held.kept;
      frame = held.sent.lock();
      if (frame && frame->shared_live() != snapshot) frame.reset();
    }
  }
  if (!frame) frame = std::make_shared<const LiveFrame>(snapshot);
  // Encoded outside the lock: a large screen's text is megabytes.
  (void)frame->text();
  const auto texts = runtime.live_texts.lock();
  // A later pass may have stored its frame meanwhile: keep the newer.
  auto& held = (*texts)[std::string(screen_id)];
  // If tick 8 was kept while tick 7 was being encoded, 8 stays and this caller still gets 7.
  if (!held.kept || held.kept->live().tick <= snapshot->tick) held.kept = frame;
  return frame;
}

}  // namespace halvane::runtime
