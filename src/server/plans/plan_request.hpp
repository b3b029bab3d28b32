#pragma once
// A proposed project change before its preview: one object whose `action`
// word names the change and whose other keys, side by side with it, are that
// change's fields. Texts are kept exactly as given; trimming and every other
// normalisation belongs to the preview. The nested screen, tags, rule and
// channel are read by their own tables with their own defaults.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/alarm/rule.hpp"
#include "core/channel/config.hpp"
#include "core/json/value.hpp"
#include "core/record/decode_error.hpp"
#include "core/record/fields.hpp"
#include "core/record/tagged.hpp"
#include "core/screen/screen.hpp"
#include "core/tag_table/tag_def.hpp"
#include "server/plans/persisted_action.hpp"

namespace halvane::plans {

namespace request {

struct SaveScreen {
  quarn_core::screen::Screen screen;
  bool sync_tags = false;
  friend bool operator==(const SaveScreen&, const SaveScreen&) = default;
};

struct PatchScreen {
  std::string id;
  std::vector<quarn_core::json::Value> ops;  // checked by the patch engine, not here
  bool sync_tags = false;
  friend bool operator==(const PatchScreen&, const PatchScreen&) = default;
};

struct DeleteScreen {
  std::string id;
  bool cleanup_related = false;
  friend bool operator==(const DeleteScreen&, const DeleteScreen&) = default;
};

struct AutoBind {
  std::string id;
  std::uint32_t min_score = 60;  // the binding engine clamps it
  bool overwrite = false;
  bool include_ulto = false;
  std::optional<std::string> ulto_url;  // none: the configured gateway
  friend bool operator==(const AutoBind&, const AutoBind&) = default;
};

// These read exactly as the stored kinds do: every key required.
using plans::DeleteTag;
using plans::RenameTag;
using plans::UpsertAlarmRule;
using plans::UpsertChannel;
using plans::UpsertTags;

struct DeleteChannel {
  std::string id;
  bool force = false;
  friend bool operator==(const DeleteChannel&, const DeleteChannel&) = default;
};

struct InstallPlugin {
  std::string path;  // a plugin folder or package
  friend bool operator==(const InstallPlugin&, const InstallPlugin&) = default;
};

struct RollbackPlugin {
  std::string id;
  friend bool operator==(const RollbackPlugin&, const RollbackPlugin&) = default;
};

struct UninstallPlugin {
  std::string id;
  friend bool operator==(const UninstallPlugin&, const UninstallPlugin&) = default;
};

struct PushProject {
  std::string target;     // id, name or address, matched by the push service
  bool keep_comm = true;  // the receiver keeps its own communication settings
  friend bool operator==(const PushProject&, const PushProject&) = default;
};

constexpr auto record_table(std::type_identity<SaveScreen>) {
  namespace r = quarn_core::record;
  using R = SaveScreen;
  return r::table<R>("SaveScreen", r::required("screen", &R::screen),
                     r::defaulted("sync_tags", &R::sync_tags));
}

constexpr auto record_table(std::type_identity<PatchScreen>) {
  namespace r = quarn_core::record;
  using R = PatchScreen;
  return r::table<R>("PatchScreen", r::required("id", &R::id), r::required("ops", &R::ops),
                     r::defaulted("sync_tags", &R::sync_tags));
}

constexpr auto record_table(std::type_identity<DeleteScreen>) {
  namespace r = quarn_core::record;
  using R = DeleteScreen;
  return r::table<R>("DeleteScreen", r::required("id", &R::id),
                     r::defaulted("cleanup_related", &R::cleanup_related));
}

constexpr auto record_table(std::type_identity<AutoBind>) {
  namespace r = quarn_core::record;
  using R = AutoBind;
  return r::table<R>("AutoBind", r::required("id", &R::id),
                     r::defaulted("min_score", &R::min_score),
                     r::defaulted("overwrite", &R::overwrite),
                     r::defaulted("include_ulto", &R::include_ulto),
                     r::optional("ulto_url", &R::ulto_url));
}

constexpr auto record_table(std::type_identity<DeleteChannel>) {
  namespace r = quarn_core::record;
  using R = DeleteChannel;
  return r::table<R>("DeleteChannel", r::required("id", &R::id),
                     r::defaulted("force", &R::force));
}

constexpr auto record_table(std::type_identity<InstallPlugin>) {
  namespace r = quarn_core::record;
  using R = InstallPlugin;
  return r::table<R>("InstallPlugin", r::required("path", &R::path));
}

constexpr auto record_table(std::type_identity<RollbackPlugin>) {
  namespace r = quarn_core::record;
  using R = RollbackPlugin;
  return r::table<R>("RollbackPlugin", r::required("id", &R::id));
}

constexpr auto record_table(std::type_identity<UninstallPlugin>) {
  namespace r = quarn_core::record;
  using R = UninstallPlugin;
  return r::table<R>("UninstallPlugin", r::required("id", &R::id));
}

constexpr auto record_table(std::type_identity<PushProject>) {
  namespace r = quarn_core::record;
  using R = PushProject;
  return r::table<R>("PushProject", r::required("target", &R::target),
                     r::defaulted("keep_comm", &R::keep_comm));
}

}  // namespace request

struct PlanRequest
    : std::variant<request::SaveScreen, request::PatchScreen, request::DeleteScreen,
                   request::AutoBind, request::RenameTag, request::DeleteTag,
                   request::UpsertAlarmRule, request::UpsertChannel, request::DeleteChannel,
                   request::UpsertTags, request::InstallPlugin, request::RollbackPlugin,
                   request::UninstallPlugin, request::PushProject> {
  using variant::variant;
  friend bool operator==(const PlanRequest&, const PlanRequest&) = default;
};

// The words come in the order of kPlanActionWords, which the unknown-word
// message lists.
constexpr auto tagged_table(std::type_identity<PlanRequest>) {
  namespace r = quarn_core::record;
  namespace q = request;
  return r::tagged<PlanRequest>(
      "PlanRequest", "action", r::variant<q::SaveScreen>(kPlanActionWords[0], "SaveScreen"),
      r::variant<q::PatchScreen>(kPlanActionWords[1], "PatchScreen"),
      r::variant<q::DeleteScreen>(kPlanActionWords[2], "DeleteScreen"),
      r::variant<q::AutoBind>(kPlanActionWords[3], "AutoBind"),
      r::variant<q::RenameTag>(kPlanActionWords[4], "RenameTag"),
      r::variant<q::DeleteTag>(kPlanActionWords[5], "DeleteTag"),
      r::variant<q::UpsertAlarmRule>(kPlanActionWords[6], "UpsertAlarmRule"),
      r::variant<q::UpsertChannel>(kPlanActionWords[7], "UpsertChannel"),
      r::variant<q::DeleteChannel>(kPlanActionWords[8], "DeleteChannel"),
      r::variant<q::UpsertTags>(kPlanActionWords[9], "UpsertTags"),
      r::variant<q::InstallPlugin>(kPlanActionWords[10], "InstallPlugin"),
      r::variant<q::RollbackPlugin>(kPlanActionWords[11], "RollbackPlugin"),
      r::variant<q::UninstallPlugin>(kPlanActionWords[12], "UninstallPlugin"),
      r::variant<q::PushProject>(kPlanActionWords[13], "PushProject"));
}

// The request's action word.
[[nodiscard]] std::string_view action_word(const PlanRequest& request);

// The arguments of the plan tool; errors have no position. Of two equal keys
// a JSON value holds only the last, so a repeated key shows only in text.
[[nodiscard]] quarn_core::record::DecodeResult<PlanRequest> read_plan_request(
    quarn_core::json::Value value);
// The whole text being the request; errors carry where reading stopped.
[[nodiscard]] quarn_core::record::DecodeResult<PlanRequest> read_plan_request_text(
    std::string_view text);

}  // namespace halvane::plans
