#include "server/runtime/collect_now.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "core/screen/screen.hpp"
#include "server/logging/init.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/collect_once.hpp"
#include "server/runtime/collect_runtime.hpp"

namespace halvane::runtime {
namespace {

// The screens as they are on disk now: a screen that does not load is left
// out with a warning, one deleted since the listing silently; none at all
// when the listing fails.
std::optional<std::vector<quarn_core::screen::Screen>> load_screens(CollectRuntime& runtime) {
  const std::filesystem::path& dir = *runtime.data_dir;
  auto summaries = project::list_screen_summaries(dir);
  if (!summaries) {
    logging::logger("halvane::runtime")
        .warn("采集轮询读取画面列表失败：{}", summaries.error().joined());
    return std::nullopt;
  }
  std::vector<quarn_core::screen::Screen> out;
  out.reserve(summaries->size());
  for (const auto& summary : *summaries) {
    auto loaded = project::load_screen(dir, summary.id);
    if (!loaded) {
      logging::logger("halvane::runtime")
          .warn("采集轮询加载画面 {} 失败：{}", summary.id, loaded.error().joined());
    } else if (*loaded) {
      out.push_back(std::move(**loaded));
    }
  }
  return out;
}

quarn_core::Async<void> collect_screens(CollectRuntime& runtime, bool scheduled) {
  const auto screens = load_screens(runtime);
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
