/*
 * Connects the refresh interface to the collection runtime by forwarding each call to the runtime
 * function of the same name. The adapter holds the shared runtime and the project directory, and
 * callers see only the interface returned by the factory at the end.
 */
#include "server/changes/refresh.hpp"

#include <utility>

#include "server/runtime/apply_collect_config.hpp"
#include "server/runtime/collect_loop.hpp"
#include "server/runtime/collect_now.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/reevaluate_alarms.hpp"
#include "server/runtime/screen_state.hpp"

namespace halvane::changes {
namespace {

class RuntimeRefresh final : public Refresh {
 public:
  RuntimeRefresh(quarn_core::NotNull<std::shared_ptr<runtime::CollectRuntime>> runtime,
                 std::filesystem::path data_dir)
      : runtime_(std::move(runtime)), data_dir_(std::move(data_dir)) {}

  // This and the other coroutines reach their members through the object, so the object must stay
  // alive until the awaited call has finished.
  quarn_core::Async<void> collect_now() override { co_await runtime::collect_now(*runtime_); }
  quarn_core::Async<void> reevaluate_alarms() override {
    co_await runtime::reevaluate_alarms(*runtime_);
  }
  void notify_config_changed() override { runtime::notify_config_changed(*runtime_); }
  void remove_screen_state(std::string_view screen_id) override {
    runtime::remove_screen_state(*runtime_, screen_id);
  }
  quarn_core::Async<quarn_core::Result<runtime::CollectConfig>> apply_collect_config(
      runtime::CollectConfig settings, project::ProjectChange with) override {
    co_return co_await runtime::apply_collect_config(*runtime_, data_dir_, std::move(settings),
                                                     std::move(with));
  }

 private:
  // Shared ownership keeps the runtime alive for as long as this adapter exists.
  quarn_core::NotNull<std::shared_ptr<runtime::CollectRuntime>> runtime_;
  std::filesystem::path data_dir_;
};

}  // namespace

std::shared_ptr<Refresh> runtime_refresh(
    quarn_core::NotNull<std::shared_ptr<runtime::CollectRuntime>> runtime,
    std::filesystem::path data_dir) {
  return std::make_shared<RuntimeRefresh>(std::move(runtime), std::move(data_dir));
}

}  // namespace halvane::changes
