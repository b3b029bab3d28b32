#pragma once
// The change a previewed plan makes when it is applied, as the plan file
// stores it: one object tagged by `kind`, the kind's keys after it. Every key
// of every kind is required and none takes null; the nested records are read
// and written by their own tables. The kind words are the persisted rows'
// of kPlanKinds.

#include <array>
#include <cstddef>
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
#include "design/autobind/records.hpp"
#include "server/plans/plan_kinds.hpp"

namespace halvane::plans {

struct SaveScreen {
  quarn_core::screen::Screen screen;
  bool sync_tags = false;  // add the screen's unknown points to the tag table
  friend bool operator==(const SaveScreen&, const SaveScreen&) = default;
};

struct PatchScreen {
  std::string id;
  std::vector<quarn_core::json::Value> ops;  // kept as given; the patch engine reads them on apply
  bool sync_tags = false;
  friend bool operator==(const PatchScreen&, const PatchScreen&) = default;
};

struct DeleteScreen {
  std::string id;
  bool cleanup_related = false;  // alarm rules, OEE equipment and drill-downs of the screen
  friend bool operator==(const DeleteScreen&, const DeleteScreen&) = default;
};

struct AutoBind {
  std::string id;  // the screen whose points are bound
  quarn_design::autobind::AutoBindReport report;
  friend bool operator==(const AutoBind&, const AutoBind&) = default;
};

struct RenameTag {
  std::string from;
  std::string to;
  friend bool operator==(const RenameTag&, const RenameTag&) = default;
};

struct DeleteTag {
  std::string name;
  friend bool operator==(const DeleteTag&, const DeleteTag&) = default;
};

struct UpsertAlarmRule {
  quarn_core::alarm::AlarmRule rule;
  friend bool operator==(const UpsertAlarmRule&, const UpsertAlarmRule&) = default;
};

struct UpsertChannel {
  quarn_core::channel::ChannelConfig channel;
  friend bool operator==(const UpsertChannel&, const UpsertChannel&) = default;
};

struct DeleteChannel {
  std::string id;
  bool force = false;  // delete although tags are bound; they fall back to the default channel
  friend bool operator==(const DeleteChannel&, const DeleteChannel&) = default;
};

struct UpsertTags {
  std::vector<quarn_core::tag_table::TagDef> tags;  // in the order of the request
  friend bool operator==(const UpsertTags&, const UpsertTags&) = default;
};

struct PersistedAction
    : std::variant<SaveScreen, PatchScreen, DeleteScreen, AutoBind, RenameTag, DeleteTag,
                   UpsertAlarmRule, UpsertChannel, DeleteChannel, UpsertTags> {
  using variant::variant;
  friend bool operator==(const PersistedAction&, const PersistedAction&) = default;
};

static_assert(std::variant_size_v<PersistedAction::variant> == kPersistedKindCount,
              "one stored action per persisted row of kPlanKinds, in its order");

constexpr auto record_table(std::type_identity<SaveScreen>) {
  namespace r = quarn_core::record;
  using R = SaveScreen;
  return r::table<R>("SaveScreen", r::required("screen", &R::screen),
                     r::required("sync_tags", &R::sync_tags));
}

constexpr auto record_table(std::type_identity<PatchScreen>) {
  namespace r = quarn_core::record;
  using R = PatchScreen;
  return r::table<R>("PatchScreen", r::required("id", &R::id), r::required("ops", &R::ops),
                     r::required("sync_tags", &R::sync_tags));
}

constexpr auto record_table(std::type_identity<DeleteScreen>) {
  namespace r = quarn_core::record;
  using R = DeleteScreen;
  return r::table<R>("DeleteScreen", r::required("id", &R::id),
                     r::required("cleanup_related", &R::cleanup_related));
}

constexpr auto record_table(std::type_identity<AutoBind>) {
  namespace r = quarn_core::record;
  using R = AutoBind;
  return r::table<R>("AutoBind", r::required("id", &R::id), r::required("report", &R::report));
}

constexpr auto record_table(std::type_identity<RenameTag>) {
  namespace r = quarn_core::record;
  using R = RenameTag;
  return r::table<R>("RenameTag", r::required("from", &R::from), r::required("to", &R::to));
}

constexpr auto record_table(std::type_identity<DeleteTag>) {
  namespace r = quarn_core::record;
  using R = DeleteTag;
  return r::table<R>("DeleteTag", r::required("name", &R::name));
}

constexpr auto record_table(std::type_identity<UpsertAlarmRule>) {
  namespace r = quarn_core::record;
  using R = UpsertAlarmRule;
  return r::table<R>("UpsertAlarmRule", r::required("rule", &R::rule));
}

constexpr auto record_table(std::type_identity<UpsertChannel>) {
  namespace r = quarn_core::record;
  using R = UpsertChannel;
  return r::table<R>("UpsertChannel", r::required("channel", &R::channel));
}

constexpr auto record_table(std::type_identity<DeleteChannel>) {
  namespace r = quarn_core::record;
  using R = DeleteChannel;
  return r::table<R>("DeleteChannel", r::required("id", &R::id),
                     r::required("force", &R::force));
}

constexpr auto record_table(std::type_identity<UpsertTags>) {
  namespace r = quarn_core::record;
  using R = UpsertTags;
  return r::table<R>("UpsertTags", r::required("tags", &R::tags));
}

constexpr auto tagged_table(std::type_identity<PersistedAction>) {
  namespace r = quarn_core::record;
  return r::tagged<PersistedAction>(
      "PersistedAction", "kind", r::variant<SaveScreen>(kPlanActionWords[0], "SaveScreen"),
      r::variant<PatchScreen>(kPlanActionWords[1], "PatchScreen"),
      r::variant<DeleteScreen>(kPlanActionWords[2], "DeleteScreen"),
      r::variant<AutoBind>(kPlanActionWords[3], "AutoBind"),
      r::variant<RenameTag>(kPlanActionWords[4], "RenameTag"),
      r::variant<DeleteTag>(kPlanActionWords[5], "DeleteTag"),
      r::variant<UpsertAlarmRule>(kPlanActionWords[6], "UpsertAlarmRule"),
      r::variant<UpsertChannel>(kPlanActionWords[7], "UpsertChannel"),
      r::variant<DeleteChannel>(kPlanActionWords[8], "DeleteChannel"),
      r::variant<UpsertTags>(kPlanActionWords[9], "UpsertTags"));
}

// The kind word of an action, as its `kind` key holds it.
[[nodiscard]] std::string_view kind_word(const PersistedAction& action);

// One action from text, the whole text being the action: the tag stage errors
// carry where reading stopped, the kind's errors where the action ended.
[[nodiscard]] quarn_core::record::DecodeResult<PersistedAction> read_persisted_action(
    std::string_view text);

// The index in kPlanActionWords of the word `value` holds: a string equal to
// one of them, byte for byte. Errors have no position.
[[nodiscard]] quarn_core::record::DecodeResult<std::size_t> read_plan_action_word(
    quarn_core::json::Value value);

}  // namespace halvane::plans
