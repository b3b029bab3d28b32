/*
 * Refreshes the alarm state in one of two ways: a full collect_now when a listed screen lacks a
 * snapshot, or one evaluate_alarms call on the recorder with reloaded rules. unshelve_rule changes
 * the alarm engine first and then awaits the same refresh, so the evaluation comes after the shelf
 * is lifted. The snapshot check, the evaluation and the engine call go through run_blocking, while
 * collect_now is awaited directly.
 */
#include "server/runtime/reevaluate_alarms.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/screen/screen_summary.hpp"
#include "server/project/project_file_cache.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "server/runtime/collect_now.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/config_reloads.hpp"

namespace halvane::runtime {

bool screen_without_snapshot(CollectRuntime& runtime) {
  if (!runtime.data_dir) return false;
  // Listed first: the listing reads files, which the store lock must not wait on.
  auto listed = runtime.screen_cache->list(*runtime.data_dir);
  if (!listed) return false;
  const auto store = runtime.realtime.lock();
  // An empty project gives false, so it takes the evaluation path.
  return std::any_of(listed->begin(), listed->end(),
                     [&](const auto& screen) { return !store->find_snapshot(screen.id); });
}

quarn_core::Async<void> reevaluate_alarms(CollectRuntime& runtime) {
  if (co_await quarn_core::run_blocking([&runtime] { return screen_without_snapshot(runtime); })) {
    co_await collect_now(runtime);
    co_return;
  }
  co_await quarn_core::run_blocking([&runtime] {
    std::shared_ptr<const std::vector<quarn_core::tag_table::TagDef>> tags;
    if (runtime.data_dir) {
      // A failed load leaves `tags` null, which becomes an empty span below; otherwise the pointer
      // keeps the table alive while the span is in use.
      if (auto loaded = runtime.files->tags(*runtime.data_dir, runtime.screen_cache->version()))
        tags = std::move(*loaded);
    }
    const auto rules = reload_alarm_rules(runtime);
    (void)runtime.recorder->evaluate_alarms(
        runtime, tags ? std::span<const quarn_core::tag_table::TagDef>(*tags)
                      : std::span<const quarn_core::tag_table::TagDef>(),
        rules.get(), std::nullopt);
    // Set after the evaluation returns, so this path does not raise the flag early.
    runtime.alarms_evaluated.store(true);
  });
}

quarn_core::Async<quarn_core::Result<bool>> unshelve_rule(CollectRuntime& runtime,
                                                          std::string_view rule_id) {
  // Copied before the first wait, since the view does not own its text and the blocking call
  // refers to `id`.
  std::string id(rule_id);
  auto lifted = co_await quarn_core::run_blocking([&runtime, &id]() -> quarn_core::Result<bool> {
    return runtime.alarms.lock()->unshelve_rule(id);
  });
  if (!lifted) co_return std::unexpected(std::move(lifted.error()));
  co_await reevaluate_alarms(runtime);
  // An engine answer of false has also been through the refresh; only an error skips it.
  co_return *lifted;
}

}  // namespace halvane::runtime
