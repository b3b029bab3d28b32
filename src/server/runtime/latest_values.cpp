#include "server/runtime/latest_values.hpp"

#include <algorithm>

#include "core/screen/screen_summary.hpp"
#include "server/runtime/calc_tags.hpp"
#include "server/runtime/collect_now.hpp"
#include "server/runtime/collect_runtime.hpp"

namespace halvane::runtime {

namespace {

// Whether a listed screen has never been collected; a listing that fails
// counts as none.
bool screen_without_snapshot(CollectRuntime& runtime) {
  if (!runtime.data_dir) return false;
  auto listed = runtime.screen_cache->list(*runtime.data_dir);
  if (!listed) return false;
  auto store = runtime.realtime.lock();
  return std::any_of(listed->begin(), listed->end(),
                     [&](const auto& screen) { return !store->find_snapshot(screen.id); });
}

}  // namespace

quarn_core::Async<LiveValues> latest_values(CollectRuntime& runtime,
                                            const std::vector<TagDef>& tags) {
  if (screen_without_snapshot(runtime)) co_await collect_now(runtime);
  co_return evaluate_calc_tags(runtime, tags);
}

}  // namespace halvane::runtime
