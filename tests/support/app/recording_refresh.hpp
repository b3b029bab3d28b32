#pragma once
// A refresh that writes down each call in order instead of driving the
// collection runtime, for tests that check what a change put in force. New
// collection settings are still applied for real, so the settings in force
// follow the saved file.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/app_state.hpp"
#include "server/changes/refresh.hpp"

namespace halvane_test {

class RecordingRefresh final : public halvane::changes::Refresh {
 public:
  explicit RecordingRefresh(const halvane::AppState& state);

  quarn_core::Async<void> collect_now() override;
  quarn_core::Async<void> reevaluate_alarms() override;
  void notify_config_changed() override;
  // Written as "remove_screen_state <id>".
  void remove_screen_state(std::string_view screen_id) override;
  quarn_core::Async<quarn_core::Result<halvane::runtime::CollectConfig>> apply_collect_config(
      halvane::runtime::CollectConfig settings, halvane::project::ProjectChange with) override;

  // The calls so far, by name.
  std::vector<std::string> calls;
  // When set, apply_collect_config answers it and applies and writes nothing.
  std::optional<quarn_core::Error> failing_apply;

 private:
  std::shared_ptr<halvane::changes::Refresh> real_;
};

// Puts a recording refresh into `state` and returns it.
std::shared_ptr<RecordingRefresh> record_refreshes(halvane::AppState& state);

}  // namespace halvane_test
