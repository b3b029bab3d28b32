/*
 * Loads the project's screens, runs one pass over them with collect_once and parks the snapshots
 * in the runtime, where a simulated pass picks them up to write over. The explicit pass and the
 * loop's tick share this path and differ in the `scheduled` flag alone. When the screens cannot be
 * listed, the pass ends before anything is read.
 */
#include "server/runtime/collect_now.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/screen/screen.hpp"
#include "server/logging/init.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "server/runtime/collect_once.hpp"
#include "server/runtime/collect_runtime.hpp"

namespace halvane::runtime {

std::shared_ptr<const std::vector<quarn_core::screen::Screen>> load_screen_set(
    CollectRuntime& runtime) {
  auto loaded = runtime.screen_cache->load_screens(*runtime.data_dir);
  if (!loaded) {
    logging::logger("halvane::runtime")
        .warn("采集轮询读取画面列表失败：{}", loaded.error().joined());
    return nullptr;
  }
  for (const auto& failure : loaded->failures)
    logging::logger("halvane::runtime")
        .warn("采集轮询加载画面 {} 失败：{}", failure.id, failure.error.joined());
  // The cache gives the very documents it gave before for unchanged files.
  {
    const auto set = runtime.screen_set.lock();
    // Both lists must match in content and order; then the earlier vector is returned and no
    // screen is copied.
    if (set->screens && set->listing->screens == loaded->screens && set->listing->ids == loaded->ids)
      return set->screens;
  }
  auto screens = std::make_shared<std::vector<quarn_core::screen::Screen>>();
  screens->reserve(loaded->screens.size());
  for (const auto& screen : loaded->screens) screens->push_back(*screen);
  std::shared_ptr<const std::vector<quarn_core::screen::Screen>> shared = std::move(screens);
  // The lists are moved out of `loaded` here, so this has to follow the copying loop above, which
  // still reads them.
  auto listing = std::make_shared<const ScreenListing>(
      ScreenListing{.screens = std::move(loaded->screens), .ids = std::move(loaded->ids)});
  *runtime.screen_set.lock() = ScreenSet{std::move(listing), shared};
  return shared;
}

namespace {

quarn_core::Async<void> collect_screens(CollectRuntime& runtime, bool scheduled) {
  const auto screens = co_await quarn_core::run_blocking([&] { return load_screen_set(runtime); });
  if (!screens) co_return;
  // collect_once borrows the screens as a span; the local `screens` pointer keeps them alive until
  // it returns, even if another load replaces the shared set meanwhile.
  auto built = co_await collect_once(runtime, *screens, scheduled);
  // Nobody reads the loop's snapshots: the next pass writes over them.
  *runtime.snapshot_room.lock() = std::move(built);
}

}  // namespace

quarn_core::Async<void> collect_now(CollectRuntime& runtime) {
  co_await collect_screens(runtime, false);
}

quarn_core::Async<void> poll_screens(CollectRuntime& runtime) {
  co_await collect_screens(runtime, true);
}

}  // namespace halvane::runtime
