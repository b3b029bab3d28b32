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
namespace {

// The screens as they are on disk now, decoded only where a file changed: a
// screen that does not load is left out with a warning, one deleted since the
// listing silently; none at all when the listing fails.
std::optional<std::vector<quarn_core::screen::Screen>> load_screens(CollectRuntime& runtime) {
  auto loaded = runtime.screen_cache->load_screens(*runtime.data_dir);
  if (!loaded) {
    logging::logger("halvane::runtime")
        .warn("采集轮询读取画面列表失败：{}", loaded.error().joined());
    return std::nullopt;
  }
  for (const auto& failure : loaded->failures)
    logging::logger("halvane::runtime")
        .warn("采集轮询加载画面 {} 失败：{}", failure.id, failure.error.joined());
  std::vector<quarn_core::screen::Screen> out;
  out.reserve(loaded->screens.size());
  for (const auto& screen : loaded->screens) out.push_back(*screen);
  return out;
}

quarn_core::Async<void> collect_screens(CollectRuntime& runtime, bool scheduled) {
  const auto screens = co_await quarn_core::run_blocking([&] { return load_screens(runtime); });
  if (!screens) co_return;
  (void)co_await collect_once(runtime, *screens, scheduled);
}

}  // namespace

quarn_core::Async<void> collect_now(CollectRuntime& runtime) {
  co_await collect_screens(runtime, false);
}

quarn_core::Async<void> poll_screens(CollectRuntime& runtime) {
  co_await collect_screens(runtime, true);
}

}  // namespace halvane::runtime
