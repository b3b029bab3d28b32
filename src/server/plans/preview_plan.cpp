#include "server/plans/preview_plan.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/async/run_blocking.hpp"
#include "server/app_state.hpp"
#include "server/not_built.hpp"
#include "server/plans/plan_kinds.hpp"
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

using quarn_core::Async;
using quarn_core::Result;

// The previews that need more than the project's files await their parts.
Async<Result<Draft>> install_plugin(const request::InstallPlugin& req, const AppState& state) {
  return state.plugin_previews->install(req.path);
}
Async<Result<Draft>> rollback_plugin(const request::RollbackPlugin& req, const AppState& state) {
  return state.plugin_previews->rollback(req.id);
}
Async<Result<Draft>> uninstall_plugin(const request::UninstallPlugin& req, const AppState& state) {
  return state.plugin_previews->uninstall(req.id);
}
// A push keeps its plan only when the peer granted a token.
Async<Result<Draft>> push_project(request::PushProject req, const AppState& state) {
  auto pushed = co_await preview::push_project(std::move(req), state);
  if (!pushed) co_return std::unexpected(std::move(pushed.error()));
  Draft draft = std::move(pushed->draft);
  if (pushed->plan) draft.keep = PlanAction(std::move(pushed->plan));
  co_return std::move(draft);
}

using PreviewFn = Async<Result<Draft>> (*)(const PlanRequest&, const AppState&);

// The preview of the request's alternative I: one that only reads files runs
// on the blocking pool, an asynchronous one is awaited. Preview takes the
// alternative's type, so a list out of order does not compile.
template <std::size_t I, auto Preview>
Async<Result<Draft>> preview_at(const PlanRequest& request, const AppState& state) {
  const auto& req = std::get<I>(request);
  using Answer = std::invoke_result_t<decltype(Preview), decltype(req), const AppState&>;
  if constexpr (std::is_same_v<Answer, Result<Draft>>) {
    co_return co_await quarn_core::run_blocking([&] { return Preview(req, state); });
  } else {
    co_return co_await Preview(req, state);
  }
}

template <auto... Previews>
constexpr std::array<PreviewFn, sizeof...(Previews)> preview_list() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<PreviewFn, sizeof...(Previews)>{&preview_at<I, Previews>...};
  }(std::make_index_sequence<sizeof...(Previews)>{});
}

// Each row's preview, in the order of kPlanKinds.
constexpr auto kPreviews =
    preview_list<&preview::save_screen, &preview::patch_screen, &preview::delete_screen,
                 &preview::auto_bind, &preview::rename_tag, &preview::delete_tag,
                 &preview::upsert_alarm_rule, &preview::upsert_channel, &preview::delete_channel,
                 &preview::upsert_tags, &install_plugin, &rollback_plugin, &uninstall_plugin,
                 &push_project>();
static_assert(kPreviews.size() == kPlanKinds.size(), "one preview per row of kPlanKinds");
static_assert(std::variant_size_v<PlanRequest::variant> == kPlanKinds.size(),
              "one request alternative per row of kPlanKinds");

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
  auto draft = co_await kPreviews[request.index()](request, state);
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  // The card writes the plan file.
  co_return co_await quarn_core::run_blocking(
      [&] { return finish(action, std::move(*draft), state); });
}

}  // namespace halvane::plans
