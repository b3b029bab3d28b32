#include "server/plans/preview_plan.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <variant>

#include "core/async/run_blocking.hpp"
#include "server/app_state.hpp"
#include "server/not_built.hpp"
#include "server/plans/plan_store.hpp"
#include "server/plans/plugin_previews.hpp"
#include "server/plans/preview_parts.hpp"

namespace halvane::plans {

namespace {

using preview::Draft;

// A plan file that could not be written leaves the plan in memory only, so it
// still applies until the next restart; the person should know that.
constexpr std::string_view kPlanFileUnsaved =
    "计划已生成，但未能保存到磁盘（{}），服务重启后需重新生成";

quarn_core::Result<Draft> preview_now(const PlanRequest& request, const AppState& state) {
  return std::visit(
      [&](const auto& req) -> quarn_core::Result<Draft> {
        using R = std::decay_t<decltype(req)>;
        if constexpr (std::is_same_v<R, request::SaveScreen>) {
          return preview::save_screen(req, state);
        } else if constexpr (std::is_same_v<R, request::PatchScreen>) {
          return preview::patch_screen(req, state);
        } else if constexpr (std::is_same_v<R, request::DeleteScreen>) {
          return preview::delete_screen(req, state);
        } else if constexpr (std::is_same_v<R, request::RenameTag>) {
          return preview::rename_tag(req, state);
        } else if constexpr (std::is_same_v<R, request::DeleteTag>) {
          return preview::delete_tag(req, state);
        } else if constexpr (std::is_same_v<R, request::UpsertAlarmRule>) {
          return preview::upsert_alarm_rule(req, state);
        } else if constexpr (std::is_same_v<R, request::UpsertChannel>) {
          return preview::upsert_channel(req, state);
        } else if constexpr (std::is_same_v<R, request::DeleteChannel>) {
          return preview::delete_channel(req, state);
        } else if constexpr (std::is_same_v<R, request::UpsertTags>) {
          return preview::upsert_tags(req, state);
        } else {
          // auto-bind, push and the plugin actions are asynchronous:
          // preview_plan awaits them itself
          std::unreachable();
        }
      },
      static_cast<const PlanRequest::variant&>(request));
}

quarn_core::Result<PlanResult> finish(std::string_view action, Draft draft,
                                      const AppState& state) {
  PlanResult out{.plan_id = std::nullopt,
                 .action = std::string(action),
                 .executable = false,
                 .blocked = false,
                 .requires_confirmation = true,
                 .summary = std::move(draft.summary),
                 .warnings = std::move(draft.warnings),
                 .errors = std::move(draft.errors),
                 .impact = std::move(draft.impact),
                 .expires_in_sec = std::nullopt,
                 .changes = std::move(draft.changes)};
  if (!draft.keep) {
    out.blocked = draft.blocked_without_plan;
    return out;
  }
  auto card = state.plans->create_card(action, std::move(*draft.keep));
  if (!card) return std::unexpected(std::move(card.error()));
  if (!card->file)
    out.warnings.push_back(fmt::format(fmt::runtime(kPlanFileUnsaved), card->file.error().joined()));
  out.plan_id = std::move(card->id);
  out.executable = true;
  out.expires_in_sec = kPlanExpiresInSec;
  return out;
}

class NullPluginPlanPreviews final : public PluginPlanPreviews {
 public:
  quarn_core::Async<quarn_core::Result<Draft>> install(std::string /*path*/) override {
    co_return std::unexpected(not_built("install_plugin"));
  }
  quarn_core::Async<quarn_core::Result<Draft>> rollback(std::string /*id*/) override {
    co_return std::unexpected(not_built("rollback_plugin"));
  }
  quarn_core::Async<quarn_core::Result<Draft>> uninstall(std::string /*id*/) override {
    co_return std::unexpected(not_built("uninstall_plugin"));
  }

 private:
  static quarn_core::Error not_built(std::string_view action) {
    return not_built_error("插件变更计划", action);
  }
};

}  // namespace

std::shared_ptr<PluginPlanPreviews> null_plugin_plan_previews() {
  return std::make_shared<NullPluginPlanPreviews>();
}

quarn_core::Async<quarn_core::Result<PlanResult>> preview_plan(const PlanRequest& request,
                                                              const AppState& state) {
  const std::string_view action = action_word(request);
  quarn_core::Result<Draft> draft;
  if (const auto* bind = std::get_if<request::AutoBind>(&request)) {
    draft = co_await preview::auto_bind(*bind, state);
  } else if (const auto* push = std::get_if<request::PushProject>(&request)) {
    auto pushed = co_await preview::push_project(*push, state);
    if (!pushed) co_return std::unexpected(std::move(pushed.error()));
    draft = std::move(pushed->draft);
    if (pushed->plan) draft->keep = PlanAction(std::move(pushed->plan));
  } else if (const auto* install = std::get_if<request::InstallPlugin>(&request)) {
    draft = co_await state.plugin_previews->install(install->path);
  } else if (const auto* rollback = std::get_if<request::RollbackPlugin>(&request)) {
    draft = co_await state.plugin_previews->rollback(rollback->id);
  } else if (const auto* uninstall = std::get_if<request::UninstallPlugin>(&request)) {
    draft = co_await state.plugin_previews->uninstall(uninstall->id);
  } else {
    draft = co_await quarn_core::run_blocking([&] { return preview_now(request, state); });
  }
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  // The card writes the plan file.
  co_return co_await quarn_core::run_blocking(
      [&] { return finish(action, std::move(*draft), state); });
}

}  // namespace halvane::plans
