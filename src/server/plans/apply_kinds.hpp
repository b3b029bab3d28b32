#pragma once
// The kinds of a plan apply, one function per stored kind, shared by the
// apply's frame only. Each takes the project lock itself, releases it where
// its kind says and runs its refresh; a failure drops the lock on return.

#include <string>
#include <string_view>
#include <vector>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "server/app_state.hpp"
#include "server/plans/apply_plan.hpp"
#include "server/plans/persisted_action.hpp"

namespace halvane::plans::apply {

struct Applied {
  std::string summary;
  quarn_core::json::Value details;  // an object
};

using AppliedResult = quarn_core::Result<Applied>;

struct Context {
  const AppState& state;
};

// A refusal of the second check: the project changed since the preview.
[[nodiscard]] inline std::unexpected<quarn_core::Error> refused(std::string message) {
  return quarn_core::fail(quarn_core::ErrorKind::conflict, std::move(message));
}

// The messages one after another, "；" between them.
[[nodiscard]] std::string join_messages(const std::vector<std::string>& messages);

quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const SaveScreen& action);
quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const PatchScreen& action);
quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const DeleteScreen& action);
quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const AutoBind& action);
quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const RenameTag& action);
quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const DeleteTag& action);
quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const UpsertTags& action);
quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const UpsertAlarmRule& action);
quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const UpsertChannel& action);
quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const DeleteChannel& action);

// The plugin and push branches: the lock goes at once, then the outside party.
quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const PluginPlan& plan);
quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const PushPlan& plan);

}  // namespace halvane::plans::apply
