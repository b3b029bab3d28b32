// The preview of a push: the peer prechecks this project itself and grants a
// one-time token; the plan keeps the target and that token in memory only.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "server/app_state.hpp"
#include "server/backup/change_lines.hpp"
#include "server/plans/change_lines.hpp"
#include "server/plans/outside_appliers.hpp"
#include "server/plans/preview_parts.hpp"
#include "server/push/settings.hpp"

namespace halvane::plans::preview {

namespace {

using quarn_core::ErrorKind;
namespace json = quarn_core::json;

constexpr std::string_view kNoTargetsHint =
    "还没加过目标：先在设置页「工程备份与迁移 → 下发到其他机器」里添加（要对方的接收口令）";

// Ends the not-found message with what the person can choose from. With targets A and B it gives
// "现有：A（url）、B（url）", since the separator is added only once something is listed; with none it
// gives the hint on where to add one.
std::string stored_targets_hint(const std::vector<push::Target>& targets) {
  if (targets.empty()) return std::string(kNoTargetsHint);
  std::string listed;
  for (const auto& t : targets) {
    if (!listed.empty()) listed += "、";
    listed += fmt::format("{}（{}）", t.name, t.url);
  }
  return fmt::format("现有：{}", listed);
}

// Answers null both when the reply is not an object and when the key is absent, so callers test
// one pointer. The pointer leads into the reply and must not be used once the reply is moved.
const json::Value* member(const json::Value& reply, std::string_view key) {
  const auto* fields = reply.if_object();
  return fields ? fields->find(key) : nullptr;
}

}  // namespace

// Takes the request by value so that it lives in the coroutine across both suspensions; the state
// is only referenced and must outlive the call.
quarn_core::Async<quarn_core::Result<PushDraft>> push_project(request::PushProject req,
                                                              const AppState& state) {
  struct Found {
    std::optional<push::Target> target;
    std::string hint;
  };
  // Reads the stored targets on the blocking pool. The hint is built only when the name is not
  // found.
  Found found = co_await quarn_core::run_blocking([&] {
    Found out{push::find_target(state.data_dir, req.target), {}};
    if (!out.target) out.hint = stored_targets_hint(push::load_targets(state.data_dir));
    return out;
  });
  if (!found.target)
    co_return quarn_core::fail(ErrorKind::not_found,
                               fmt::format("下发目标里没有「{}」。{}", req.target, found.hint));
  // Refers into found, which stays in the coroutine frame while the peer is awaited.
  const push::Target& target = *found.target;

  auto reply = co_await state.push->precheck(target, req.keep_comm);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  std::string token;
  // A missing or non-string token leaves this empty, and an empty token later means that no plan
  // is kept.
  if (const auto* t = member(*reply, "token"); t && t->is_string()) token = t->as_string();
  std::vector<std::string> lines;
  if (const auto* changes = member(*reply, "changes")) lines = backup::change_lines(*changes);
  // Only a boolean true counts as unchanged; a missing or differently typed field is treated as a
  // change.
  const auto* same = member(*reply, "unchanged");
  const bool unchanged = same && same->is_bool() && same->as_bool();

  PushDraft out;
  if (const auto* warnings = member(*reply, "warnings"); warnings && warnings->is_array())
    for (const auto& w : warnings->as_array())
      if (w.is_string()) out.draft.warnings.push_back(w.as_string());
  // The lines are not moved here because the summary below still joins them.
  if (!unchanged) out.draft.changes = capped(lines);
  if (unchanged) {
    out.draft.summary = fmt::format("下发到「{}」（{}）：对方工程和本机一样，下发不会改任何东西",
                                    target.name, target.url);
  } else {
    std::string joined;
    for (const auto& line : lines) {
      if (!joined.empty()) joined += "，";
      joined += line;
    }
    out.draft.summary =
        fmt::format("下发到「{}」（{}）：整体覆盖对方工程配置{}；对方会先自动备份，可撤销",
                    target.name, target.url, joined.empty() ? "" : fmt::format("（{}）", joined));
  }
  // The whole reply moves into the impact, so the token, lines, flag and warnings had to be copied
  // out before this point.
  json::Object impact{{"keep_comm", json::Value(req.keep_comm)},
                      {"precheck", std::move(*reply)},
                      {"target", push::target_view(target)}};
  out.draft.impact = json::Value(std::move(impact));
  // Without a token the peer refused; its reasons are in the precheck reply.
  if (!token.empty()) out.plan = std::make_shared<const PushProjectPlan>(target, std::move(token));
  co_return out;
}

}  // namespace halvane::plans::preview
