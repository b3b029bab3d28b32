/*
 * Plain value types, each paired with a record_table overload that ties its members to the keys
 * they are written under. DeleteCheck gathers the four reference types in vectors, so it is
 * written through their tables as well as its own. A member added to a struct reaches the output
 * only once it is also listed in that struct's table.
 */
#pragma once
// What deleting a screen would touch, and what a delete did. Both go out in
// their declared key order; every key is always written.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/record/fields.hpp"

namespace halvane::changes {

// A unit of another screen that drills down to the screen.
struct DrillDownRef {
  // These name the unit that holds the link and the screen it sits on, not the screen to be
  // deleted.
  std::string screen_id{};
  std::string screen_title{};
  std::string unit_id{};
  std::string unit_name{};
  friend bool operator==(const DrillDownRef&, const DrillDownRef&) = default;
};

struct ChildScreenRef {
  std::string screen_id{};
  std::string screen_title{};
  friend bool operator==(const ChildScreenRef&, const ChildScreenRef&) = default;
};

struct AlarmRuleRef {
  std::string id{};
  std::string name{};
  std::string tag{};
  friend bool operator==(const AlarmRuleRef&, const AlarmRuleRef&) = default;
};

struct OeeEquipmentRef {
  std::string id{};
  std::string device_name{};
  friend bool operator==(const OeeEquipmentRef&, const OeeEquipmentRef&) = default;
};

struct DeleteCheck {
  std::string screen_id{};
  std::string title{};
  std::uint64_t unit_count = 0;
  std::uint64_t point_count = 0;
  std::uint64_t used_tag_count = 0;
  // An empty list means no reference of that kind; its key is still written.
  std::vector<DrillDownRef> referenced_by_screens{};
  std::vector<ChildScreenRef> child_screens{};
  std::vector<AlarmRuleRef> alarm_rules{};
  std::vector<OeeEquipmentRef> oee_equipments{};
  // Vectors compare element by element, so the same references in another order make two checks
  // unequal.
  friend bool operator==(const DeleteCheck&, const DeleteCheck&) = default;
};

// `ok` starts out true and does not follow from the other members: a result with no
// backup_snapshot can still be ok, so a reader interested in the backup has to look at that member
// itself.
struct ScreenDeleteResult {
  bool ok = true;
  std::string deleted_id{};
  std::string title{};
  std::optional<std::string> backup_snapshot{};  // null when the backup failed
  std::uint64_t removed_alarm_rules = 0;
  std::uint64_t removed_oee_equipments = 0;
  std::uint64_t cleaned_screen_refs = 0;
  friend bool operator==(const ScreenDeleteResult&, const ScreenDeleteResult&) = default;
};

// The std::type_identity argument carries no data and only selects the overload. Because its
// template argument is a type of this namespace, argument-dependent lookup can find the function
// from generic code elsewhere, so each overload has to stay in the namespace of its struct.
constexpr auto record_table(std::type_identity<DrillDownRef>) {
  namespace r = quarn_core::record;
  using R = DrillDownRef;
  // The strings are the written names and the member pointers the source, so renaming a member
  // leaves the output unchanged, while editing a string changes it for every reader.
  return r::table<R>("DrillDownRef", r::required("screen_id", &R::screen_id),
                     r::required("screen_title", &R::screen_title),
                     r::required("unit_id", &R::unit_id), r::required("unit_name", &R::unit_name));
}

constexpr auto record_table(std::type_identity<ChildScreenRef>) {
  namespace r = quarn_core::record;
  using R = ChildScreenRef;
  return r::table<R>("ChildScreenRef", r::required("screen_id", &R::screen_id),
                     r::required("screen_title", &R::screen_title));
}

constexpr auto record_table(std::type_identity<AlarmRuleRef>) {
  namespace r = quarn_core::record;
  using R = AlarmRuleRef;
  return r::table<R>("AlarmRuleRef", r::required("id", &R::id), r::required("name", &R::name),
                     r::required("tag", &R::tag));
}

constexpr auto record_table(std::type_identity<OeeEquipmentRef>) {
  namespace r = quarn_core::record;
  using R = OeeEquipmentRef;
  return r::table<R>("OeeEquipmentRef", r::required("id", &R::id),
                     r::required("device_name", &R::device_name));
}

constexpr auto record_table(std::type_identity<DeleteCheck>) {
  namespace r = quarn_core::record;
  using R = DeleteCheck;
  // The entries follow the member order of the struct; moving one here moves its key in the
  // output.
  return r::table<R>(
      "DeleteCheck", r::required("screen_id", &R::screen_id), r::required("title", &R::title),
      r::required("unit_count", &R::unit_count), r::required("point_count", &R::point_count),
      r::required("used_tag_count", &R::used_tag_count),
      r::required("referenced_by_screens", &R::referenced_by_screens),
      r::required("child_screens", &R::child_screens), r::required("alarm_rules", &R::alarm_rules),
      r::required("oee_equipments", &R::oee_equipments));
}

constexpr auto record_table(std::type_identity<ScreenDeleteResult>) {
  namespace r = quarn_core::record;
  using R = ScreenDeleteResult;
  // backup_snapshot is the one optional entry; null_when_absent keeps its key in the output with a
  // null instead of leaving it out.
  return r::table<R>(
      "ScreenDeleteResult", r::required("ok", &R::ok), r::required("deleted_id", &R::deleted_id),
      r::required("title", &R::title),
      r::optional("backup_snapshot", &R::backup_snapshot).write(r::Write::null_when_absent),
      r::required("removed_alarm_rules", &R::removed_alarm_rules),
      r::required("removed_oee_equipments", &R::removed_oee_equipments),
      r::required("cleaned_screen_refs", &R::cleaned_screen_refs));
}

}  // namespace halvane::changes
