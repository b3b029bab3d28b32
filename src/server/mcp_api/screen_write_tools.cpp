/*
 * Carries out the changes an assistant asks for on stored screens: saving a whole document,
 * applying a list of edits, and binding points to tags. Each tool checks its arguments first and
 * then either previews or hands a request to the changes layer, which does the writing. For a save
 * or a patch the preview is a change plan; for auto-binding it is the rating report itself. The
 * outcome of a write has three forms: an error, a refusal that carries the failed checks, or a
 * success that names the saved file or its backup.
 */
#include "server/mcp_api/screen_write_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/async/run_blocking.hpp"
#include "core/record/write.hpp"
#include "core/screen/screen_json.hpp"
#include "design/autobind/auto_bind.hpp"
#include "server/app_state.hpp"
#include "server/changes/screen_changes.hpp"
#include "server/mcp_api/tool_args.hpp"
#include "server/mcp_api/tool_error.hpp"
#include "server/plans/bind_candidates.hpp"
#include "server/plans/plan_request.hpp"
#include "server/plans/preview_plan.hpp"
#include "server/plugins_api/tool_result.hpp"
#include "server/project/screens.hpp"

namespace halvane::mcp_api {

namespace {

namespace json = quarn_core::json;
namespace record = quarn_core::record;
using quarn_core::Async;
using quarn_core::screen::Screen;
using quarn_design::autobind::AutoBindReport;
using quarn_design::autobind::BindCandidate;

// A refusal uses one of these two texts as its error, next to the full check reports.
constexpr std::string_view kSaveRefused = "画面拓扑体检未通过，已拒绝保存（请先修复错误）";
constexpr std::string_view kPatchRefused = "局部修改后拓扑体检未通过，已放弃写入";
constexpr std::string_view kAutoBindHint =
    "如需将高置信度 matched 写入画面，可传入 apply=true，或调用 quarn_plan_change(action='auto_bind') "
    "生成确认计划。";
// The default lies within the limits, so a missing score passes through the clamp in min_score_of
// unchanged.
constexpr std::uint64_t kDefaultMinScore = 60;
constexpr std::uint64_t kLowestMinScore = 40;
constexpr std::uint64_t kHighestMinScore = 95;

// The dry run of both tools: the plan preview's result as a value, or its
// failure, which the tools report under their own message.
// The request is a named object of the caller's frame: g++ 12 mishandles a
// coroutine parameter built by conversion from a temporary.
Async<quarn_core::Result<json::Value>> preview_screen_write(const AppState& state,
                                                            const plans::PlanRequest& request) {
  // The request is borrowed across this suspension, so the caller must keep it alive until the
  // preview has answered.
  auto plan = co_await plans::preview_plan(request, state);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  co_return quarn_core::record::to_value(*plan);
}

// Marked as a failed call, yet it carries both check reports, so the caller can see what to repair
// before trying again.
json::Value refusal(std::string_view message, const changes::ScreenChecks& checks) {
  return plugins_api::tool_result(json::Object{{"error", std::string(message)},
                                               {"geometry", record::to_value(checks.geometry)},
                                               {"ok", false},
                                               {"topology", record::to_value(checks.topology)}},
                                  true);
}

// Gives null when nothing was saved or no earlier file was copied. Otherwise only the file name is
// returned, without its folder.
json::Value backup_name(const std::optional<project::SavedScreen>& saved) {
  if (!saved || !saved->backup) return json::Value();
  return json::Value(saved->backup->filename().string());
}

// The screen for the auto-bind report, or the tool's message for a missing
// or failed load.
std::expected<Screen, std::string> load_named(const AppState& state, const std::string& id) {
  // Both failures come back as finished text: a missing screen keeps the project's own message,
  // and other errors get a prefix saying that the read failed. The caller can wrap either one
  // without looking at its kind.
  auto loaded = project::load_screen(state.data_dir, id);
  if (loaded) return std::move(*loaded);
  if (loaded.error().kind() == quarn_core::ErrorKind::not_found)
    return std::unexpected(loaded.error().message());
  return std::unexpected(fmt::format("读取画面失败：{}", long_error(loaded.error())));
}

}  // namespace

Async<json::Value> save_screen_tool(const AppState& state, json::Value arguments,
                                    bool /*local*/) {
  // A mutable object is needed because the document is moved out of it below. Arguments that are
  // no object at all are answered like a missing screen.
  json::Object* args = arguments.if_object();
  json::Value* given = args ? args->find("screen") : nullptr;
  if (!given) co_return tool_error("缺少必填参数 screen");
  // Moves the document out of the arguments to spare a copy of a large tree. From here on the
  // "screen" entry must not be read again; the flags below use other keys.
  auto decoded = quarn_core::screen::read_screen_value(std::move(*given));
  if (!decoded)
    co_return tool_error(
        fmt::format("解析 screen JSON 失败：{}", reader_message(decoded.error())));
  Screen screen = std::move(*decoded);
  // Tag sync is on by default for a whole save, unlike a patch, where it has to be asked for.
  const bool sync_tags = arg_unless_false(arguments, "sync_tags");
  const bool dry_run = arg_bool(arguments, "dry_run").value_or(false);
  const bool allow_errors = arg_bool(arguments, "allow_topology_errors").value_or(false);

  // The preview takes the screen and the sync flag only, so allow_topology_errors has no effect on
  // a dry run. The screen is moved into the request, which is harmless because this branch always
  // returns.
  if (dry_run) {
    plans::PlanRequest request(
        plans::request::SaveScreen{.screen = std::move(screen), .sync_tags = sync_tags});
    auto plan = co_await preview_screen_write(state, request);
    if (!plan)
      co_return tool_error(fmt::format("保存预检失败：{}", long_error(plan.error())));
    co_return plugins_api::tool_result(std::move(*plan), false);
  }

  // Allowing errors switches the rule to none, so topology problems no longer stop the write. The
  // check reports are still part of the answer.
  changes::ScreenSaveRequest request{
      .screen = std::move(screen),
      .sync_tags = sync_tags,
      .check = allow_errors ? changes::ScreenCheckRule::none : changes::ScreenCheckRule::topology};
  auto written = co_await changes::save_screen(state, std::move(request));
  if (!written)
    co_return tool_error(fmt::format("保存画面失败：{}", long_error(written.error())));
  // A refusal is an ordinary value, not an error, so it has to be handled before the answer below.
  // That answer reads the saved path directly and relies on an accepted write having one.
  if (written->refused) co_return refusal(kSaveRefused, written->checks);

  co_return plugins_api::tool_result(
      json::Object{{"backup", backup_name(written->saved)},
                   {"geometry", record::to_value(written->checks.geometry)},
                   {"id", written->screen.id},
                   {"ok", true},
                   {"path", written->saved->path.string()},
                   {"symbol_misses", static_cast<std::uint64_t>(written->symbol_misses)},
                   {"synced_tags", static_cast<std::uint64_t>(written->synced_tags)},
                   {"title", written->screen.title},
                   {"topology", record::to_value(written->checks.topology)}},
      false);
}

// ---- quarn_patch_screen ----------------------------------------------------

Async<json::Value> patch_screen_tool(const AppState& state, json::Value arguments,
                                     bool /*local*/) {
  const std::string id = arg_trimmed(arguments, "id").value_or("");
  // The ops are only pointed to, inside the arguments. The arguments must therefore stay unmoved
  // to the end, where the op count is read from them again.
  const json::Value* ops_arg = arg_value(arguments, "ops");
  const json::Array* ops = ops_arg ? ops_arg->if_array() : nullptr;
  // An empty list counts as a missing one, so a patch without edits never reaches the preview or
  // the write.
  if (id.empty() || !ops || ops->empty()) co_return tool_error("缺少必填参数 id 或非空 ops 数组");
  const bool sync_tags = arg_bool(arguments, "sync_tags").value_or(false);
  const bool dry_run = arg_bool(arguments, "dry_run").value_or(false);

  if (dry_run) {
    plans::PlanRequest request(plans::request::PatchScreen{
        .id = id, .ops = std::vector<json::Value>(ops->begin(), ops->end()), .sync_tags = sync_tags});
    auto plan = co_await preview_screen_write(state, request);
    if (!plan)
      co_return tool_error(
          fmt::format("局部修改预检失败：{}", long_error(plan.error())));
    co_return plugins_api::tool_result(std::move(*plan), false);
  }

  // The ops are copied because the array still belongs to the arguments. With name_failed_step
  // set, the change's own message is passed on below without a prefix, unlike in save_screen_tool.
  changes::ScreenPatchRequest request{.id = id,
                                     .ops = std::vector<json::Value>(ops->begin(), ops->end()),
                                     .sync_tags = sync_tags,
                                     .name_failed_step = true};
  auto patched = co_await changes::patch_screen(state, std::move(request));
  if (!patched) co_return tool_error(patched.error().message());
  if (patched->refused) co_return refusal(kPatchRefused, patched->checks);

  // The op count is the number of edits sent, which need not equal the number of values that
  // changed.
  co_return plugins_api::tool_result(
      json::Object{{"backup", backup_name(patched->saved)},
                   {"geometry", record::to_value(patched->checks.geometry)},
                   {"id", patched->screen.id},
                   {"ok", true},
                   {"op_count", static_cast<std::uint64_t>(ops->size())},
                   {"path", patched->saved->path.string()},
                   {"synced_tags", static_cast<std::uint64_t>(patched->synced_tags)},
                   {"title", patched->screen.title},
                   {"topology", record::to_value(patched->checks.topology)}},
      false);
}

// ---- quarn_auto_bind -------------------------------------------------------

namespace {

// The threshold as given when it is a count, held to 40..95; anything else 60.
std::uint32_t min_score_of(const json::Value& arguments) {
  // A missing score gives 60, 10 is raised to 40, 70 stays, and 200 is lowered to 95. The clamp
  // works on 64 bits before the narrowing; the other way round, 4294967346 would wrap to 50
  // instead of ending at 95.
  const std::uint64_t given = arg_count(arguments, "min_score").value_or(kDefaultMinScore);
  return static_cast<std::uint32_t>(std::clamp(given, kLowestMinScore, kHighestMinScore));
}

}  // namespace

// One static object serves the whole process, so its reference stays valid in coroutines that
// suspend while holding it.
const AutoBindServices& default_auto_bind_services() {
  static const AutoBindServices services{&plans::bind_candidates,
                                         &quarn_design::autobind::auto_bind_screen};
  return services;
}

Async<json::Value> auto_bind_tool(const AppState& state, json::Value arguments, bool /*local*/) {
  co_return co_await auto_bind_tool_with(default_auto_bind_services(), state,
                                         std::move(arguments));
}

// Loads, gathers candidates, rates them, and writes only when asked to. The services are held by
// reference across several suspensions, so a caller passing its own must keep them alive until the
// call ends.
Async<json::Value> auto_bind_tool_with(const AutoBindServices& services, const AppState& state,
                                       json::Value arguments) {
  const std::string id = arg_trimmed(arguments, "id").value_or("");
  if (id.empty()) co_return tool_error("缺少必填参数 id");
  const bool apply = arg_bool(arguments, "apply").value_or(false);
  const bool overwrite = arg_bool(arguments, "overwrite").value_or(false);
  const std::uint32_t min_score = min_score_of(arguments);
  const bool include_ulto = arg_bool(arguments, "include_ulto").value_or(false);
  std::optional<std::string> ulto_url = arg_text(arguments, "ulto_url");

  // Only the rating uses this copy. The write further down names the screen by id, so edits made
  // to the file in the meantime are not overwritten with it.
  auto screen = co_await quarn_core::run_blocking([&] { return load_named(state, id); });
  if (!screen) co_return tool_error(std::move(screen.error()));
  // Gathering is itself asynchronous and is awaited directly, whereas rating is a plain function
  // and goes to the blocking pool.
  const std::vector<BindCandidate> candidates =
      co_await services.candidates(state, std::move(ulto_url), include_ulto);
  const AutoBindReport report = co_await quarn_core::run_blocking(
      [&] { return services.rate(*screen, candidates, min_score, overwrite); });

  // Without apply the call ends here with the report and a hint on how to go on, and nothing is
  // written.
  if (!apply)
    co_return plugins_api::tool_result(json::Object{{"applied", false},
                                                    {"hint", std::string(kAutoBindHint)},
                                                    {"report", record::to_value(report)}},
                                       false);

  // The report is copied, not moved, because the answer returns it as well.
  changes::AutoBindRequest request{.id = id, .report = report, .name_failed_step = true};
  auto bound = co_await changes::auto_bind_screen(state, std::move(request));
  if (!bound) co_return tool_error(bound.error().message());

  // The applied count comes from the finished change, while the report is the rating made before
  // it.
  co_return plugins_api::tool_result(
      json::Object{
          {"applied", true},
          {"applied_count", static_cast<std::uint64_t>(bound->applied)},
          {"backup", backup_name(bound->saved)},
          {"report", record::to_value(report)},
          {"synced_tags", static_cast<std::uint64_t>(bound->synced_tags)},
      },
      false);
}

}  // namespace halvane::mcp_api
