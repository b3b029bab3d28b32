/*
 * Runs the snapshot check and the tag evaluation on the blocking pool, which keeps the event loop
 * free, and awaits a collection between them only when the check calls for one.
 */
#include "server/runtime/latest_values.hpp"

#include "core/async/run_blocking.hpp"
#include "server/runtime/calc_tags.hpp"
#include "server/runtime/collect_now.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/reevaluate_alarms.hpp"

namespace halvane::runtime {

quarn_core::Async<LiveValues> latest_values(CollectRuntime& runtime,
                                            const std::vector<TagDef>& tags) {
  if (co_await quarn_core::run_blocking([&runtime] { return screen_without_snapshot(runtime); }))
    co_await collect_now(runtime);
  co_return co_await quarn_core::run_blocking(
      [&runtime, &tags] { return evaluate_calc_tags(runtime, tags); });
}

}  // namespace halvane::runtime
