/*
 * Logs calls by name in the order they arrive and lets only apply_collect_config reach the real
 * refresh, which the constructor builds from the state's runtime and data directory.
 * record_refreshes must run before the state is handed to a service, since it replaces
 * state.refresh; the test and the state then share one recorder.
 */
#include "support/app/recording_refresh.hpp"

#include <utility>

namespace halvane_test {

RecordingRefresh::RecordingRefresh(const halvane::AppState& state)
    : real_(halvane::changes::runtime_refresh(state.runtime, state.data_dir)) {}

quarn_core::Async<void> RecordingRefresh::collect_now() {
  calls.emplace_back("collect_now");
  co_return;
}

quarn_core::Async<void> RecordingRefresh::reevaluate_alarms() {
  calls.emplace_back("reevaluate_alarms");
  co_return;
}

void RecordingRefresh::notify_config_changed() { calls.emplace_back("notify_config_changed"); }

void RecordingRefresh::remove_screen_state(std::string_view screen_id) {
  calls.push_back("remove_screen_state " + std::string(screen_id));
}

quarn_core::Async<quarn_core::Result<halvane::runtime::CollectConfig>>
RecordingRefresh::apply_collect_config(halvane::runtime::CollectConfig settings,
                                       halvane::project::ProjectChange with) {
  // The call is logged before the failure is looked at, so a refused apply still appears in the
  // list.
  calls.emplace_back("apply_collect_config");
  if (failing_apply) co_return std::unexpected(*failing_apply);
  co_return co_await real_->apply_collect_config(std::move(settings), std::move(with));
}

std::shared_ptr<RecordingRefresh> record_refreshes(halvane::AppState& state) {
  auto recording = std::make_shared<RecordingRefresh>(state);
  state.refresh = recording;
  return recording;
}

}  // namespace halvane_test
