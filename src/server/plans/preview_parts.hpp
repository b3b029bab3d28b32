#pragma once
// The per-action previews behind preview_plan. Each reads what its action
// needs and answers a draft; preview_plan stores the kept action and fills
// in the common fields.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "server/plans/persisted_action.hpp"
#include "server/plans/plan_request.hpp"
#include "server/plans/plan_store.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::plans {
class PushPlan;
}

namespace halvane::plans::preview {

struct Draft {
  std::string summary;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  quarn_core::json::Value impact;
  std::optional<std::vector<std::string>> changes;  // PlanResult::changes
  // What the apply will carry out; none when nothing is to be stored. Project
  // changes are kept with a file, plugin and push plans in memory only.
  std::optional<PlanAction> keep;
  // An auto-bind with nothing to bind keeps nothing yet is not blocked.
  bool blocked_without_plan = true;
};

// The texts one after another with "；" between them.
[[nodiscard]] std::string joined_errors(const std::vector<std::string>& errors);

[[nodiscard]] quarn_core::Result<Draft> save_screen(const request::SaveScreen& req,
                                                    const AppState& state);
[[nodiscard]] quarn_core::Result<Draft> patch_screen(const request::PatchScreen& req,
                                                     const AppState& state);
[[nodiscard]] quarn_core::Result<Draft> delete_screen(const request::DeleteScreen& req,
                                                      const AppState& state);
[[nodiscard]] quarn_core::Async<quarn_core::Result<Draft>> auto_bind(request::AutoBind req,
                                                                     const AppState& state);

[[nodiscard]] quarn_core::Result<Draft> rename_tag(const request::RenameTag& req,
                                                   const AppState& state);
[[nodiscard]] quarn_core::Result<Draft> delete_tag(const request::DeleteTag& req,
                                                   const AppState& state);
[[nodiscard]] quarn_core::Result<Draft> upsert_alarm_rule(const request::UpsertAlarmRule& req,
                                                          const AppState& state);
[[nodiscard]] quarn_core::Result<Draft> upsert_tags(const request::UpsertTags& req,
                                                    const AppState& state);

// A push: the draft, and the plan kept in memory only when the peer granted
// a token.
struct PushDraft {
  Draft draft;
  std::shared_ptr<const PushPlan> plan;
};

[[nodiscard]] quarn_core::Async<quarn_core::Result<PushDraft>> push_project(
    request::PushProject req, const AppState& state);

[[nodiscard]] quarn_core::Result<Draft> upsert_channel(const request::UpsertChannel& req,
                                                       const AppState& state);
[[nodiscard]] quarn_core::Result<Draft> delete_channel(const request::DeleteChannel& req,
                                                       const AppState& state);

}  // namespace halvane::plans::preview
