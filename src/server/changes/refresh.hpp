#pragma once
// What a project change puts in force once its files are saved: a collection
// pass, an alarm re-evaluation, a wake of the loop, the drop of a deleted
// screen's state, new collection settings. The change operations call it
// after releasing the project lock; the program's implementation drives the
// collection runtime, tests put a recording one into the state.

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/not_null.hpp"
#include "server/project/project_change.hpp"
#include "server/runtime/collect_config.hpp"

namespace halvane::runtime {
struct CollectRuntime;
}

namespace halvane::changes {

class Refresh {
 public:
  virtual ~Refresh() = default;
  // One pass over every screen; returns when it has ended.
  virtual quarn_core::Async<void> collect_now() = 0;
  virtual quarn_core::Async<void> reevaluate_alarms() = 0;
  // Wakes the collection loop to re-plan at its next tick.
  virtual void notify_config_changed() = 0;
  virtual void remove_screen_state(std::string_view screen_id) = 0;
  // Saves collect.json, in one commit with `with` when it holds files, and
  // puts the settings in force; the settings applied
  // (runtime/apply_collect_config.hpp).
  virtual quarn_core::Async<quarn_core::Result<runtime::CollectConfig>> apply_collect_config(
      runtime::CollectConfig settings, project::ProjectChange with) = 0;
};

// The refresh over the collection runtime of the project in `data_dir`.
[[nodiscard]] std::shared_ptr<Refresh> runtime_refresh(
    quarn_core::NotNull<std::shared_ptr<runtime::CollectRuntime>> runtime,
    std::filesystem::path data_dir);

}  // namespace halvane::changes
