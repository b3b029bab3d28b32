#include "server/plans/preview_plan.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <variant>

#include "core/async/run_blocking.hpp"
#include "server/app_state.hpp"
#include "server/plans/plan_store.hpp"
#include "server/plans/preview_parts.hpp"
#include "server/not_built.hpp"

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
        } else if constexpr (std::is_same_v<R, request::AutoBind> ||
                             std::is_same_v<R, request::PushProject>) {
          std::unreachable();  // asynchronous: preview_plan awaits it itself
        } else {
          // install_plugin, rollback_plugin, uninstall_plugin
          return std::unexpected(not_built_error("插件变更计划", action_word(request)));
        }
      },
      static_cast<const PlanRequest::variant&>(request));
}

// `memory_only` is a plan kept without a file (a push), when the draft keeps none.
quarn_core::Result<PlanResult> finish(std::string_view action, Draft draft,
                                      std::optional<PlanAction> memory_only,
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
                 .expires_in_sec = std::nullopt};
  if (draft.keep) memory_only = PlanAction(std::move(*draft.keep));
  if (!memory_only) {
    out.blocked = draft.blocked_without_plan;
    return out;
  }
  auto card = create_plan_card(*state.plans, action, std::move(*memory_only));
  if (!card) return std::unexpected(std::move(card.error()));
  if (!card->file)
    out.warnings.push_back(fmt::format(fmt::runtime(kPlanFileUnsaved), card->file.error().joined()));
  out.plan_id = std::move(card->id);
  out.executable = true;
  out.expires_in_sec = kPlanExpiresInSec;
  return out;
}

}  // namespace

quarn_core::Async<quarn_core::Result<PlanResult>> preview_plan(const PlanRequest& request,
                                                              const AppState& state) {
  const std::string_view action = action_word(request);
  quarn_core::Result<Draft> draft;
  std::optional<PlanAction> memory_only;
  if (const auto* bind = std::get_if<request::AutoBind>(&request)) {
    draft = co_await preview::auto_bind(*bind, state);
  } else if (const auto* push = std::get_if<request::PushProject>(&request)) {
    auto pushed = co_await preview::push_project(*push, state);
    if (!pushed) co_return std::unexpected(std::move(pushed.error()));
    if (pushed->plan) memory_only = PlanAction(std::move(pushed->plan));
    draft = std::move(pushed->draft);
  } else {
    draft = co_await quarn_core::run_blocking([&] { return preview_now(request, state); });
  }
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  // The card writes the plan file.
  co_return co_await quarn_core::run_blocking(
      [&] { return finish(action, std::move(*draft), std::move(memory_only), state); });
}

}  // namespace halvane::plans
