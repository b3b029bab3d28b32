#include "server/runtime/apply_collect_config.hpp"

#include <utility>

#include "core/async/run_blocking.hpp"
#include "server/app_state.hpp"
#include "server/runtime/collect_runtime.hpp"

namespace halvane::runtime {

quarn_core::Async<quarn_core::Result<CollectConfig>> apply_collect_config(const AppState& state,
                                                                          CollectConfig settings) {
  auto normal = std::move(settings).normalized();
  if (!normal) co_return std::unexpected(normal.error().to_error());
  const CollectConfig& fresh = *normal;

  auto saved =
      co_await quarn_core::run_blocking([&] { return save_collect_config(state.data_dir, fresh); });
  if (!saved) co_return std::unexpected(std::move(saved.error()));

  // Only settings that are on disk are put in force.
  *state.runtime->config.write() = fresh;
  co_return std::move(*normal);
}

}  // namespace halvane::runtime
