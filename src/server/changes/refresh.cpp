#include "server/changes/refresh.hpp"

#include <utility>

#include "server/app_state.hpp"
#include "server/runtime/apply_collect_config.hpp"
#include "server/runtime/collect_loop.hpp"
#include "server/runtime/collect_now.hpp"
#include "server/runtime/reevaluate_alarms.hpp"
#include "server/runtime/screen_state.hpp"

namespace halvane::changes {
namespace {

class RuntimeRefresh final : public Refresh {
 public:
  explicit RuntimeRefresh(const AppState& state) : state_(state) {}

  quarn_core::Async<void> collect_now() override {
    co_await runtime::collect_now(*state_.runtime);
  }
  quarn_core::Async<void> reevaluate_alarms() override {
    co_await runtime::reevaluate_alarms(*state_.runtime);
  }
  void notify_config_changed() override { runtime::notify_config_changed(*state_.runtime); }
  void remove_screen_state(std::string_view screen_id) override {
    runtime::remove_screen_state(*state_.runtime, screen_id);
  }
  quarn_core::Async<quarn_core::Result<runtime::CollectConfig>> apply_collect_config(
      runtime::CollectConfig settings, project::ProjectChange with) override {
    co_return co_await runtime::apply_collect_config(state_, std::move(settings), std::move(with));
  }

 private:
  const AppState& state_;
};

}  // namespace

std::shared_ptr<Refresh> runtime_refresh(const AppState& state) {
  return std::make_shared<RuntimeRefresh>(state);
}

}  // namespace halvane::changes
