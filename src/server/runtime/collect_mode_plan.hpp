#pragma once
// The collect-mode planner: for every tag name the project uses, whether it is
// read on every tick, only while a screen showing it is open, only on request
// or not at all, through which channel, and why. Whatever an enabled alarm
// rule, history group or monitored equipment reads, directly or through
// formulas, is always read. A pure function of the project: no files, no
// locks, no state kept between calls, no failure.

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "collect/realtime/collect_config.hpp"
#include "core/alarm/rule.hpp"
#include "core/history/group.hpp"
#include "core/oee/config.hpp"
#include "core/record/fields.hpp"
#include "core/screen/screen.hpp"
#include "core/tag_table/tag_def.hpp"

namespace halvane::runtime {

using quarn_core::tag_table::CollectPolicy;
using quarn_core::tag_table::TagDef;

// The planner's answer for one name. `effective` is "proactive", "reactive",
// "on_demand" or "idle", or for tags that are never polled "internal",
// "calc" or "system". `mode` is the tag's own policy, `auto` for system tags
// and for names the tag table lacks.
struct TagCollectDecision {
  std::string effective;
  std::string reason;
  CollectPolicy mode = CollectPolicy::auto_;

  friend bool operator==(const TagCollectDecision&, const TagCollectDecision&) = default;
};

// The tag list and the assistant tools write a decision as `collect_policy`,
// policy first.
constexpr auto record_table(std::type_identity<TagCollectDecision>) {
  namespace r = quarn_core::record;
  using R = TagCollectDecision;
  return r::table<R>("TagCollectDecision", r::required("mode", &R::mode),
                     r::required("effective", &R::effective), r::required("reason", &R::reason));
}

// Ordered sets and maps order names by their bytes.
struct CollectModePlan {
  std::unordered_map<std::string, std::string> tag_channels;  // planned name -> channel id
  // Screen id -> what the screen needs while it is open, formulas expanded.
  std::unordered_map<std::string, std::set<std::string>> screen_tags;
  // One per planned name and per tag that is not io.
  std::map<std::string, TagCollectDecision> decisions;
  std::set<std::string> proactive_tags;  // read on every tick
  std::set<std::string> reactive_tags;   // read while a screen showing them is open
  std::set<std::string> on_demand_tags;  // read only when asked for
  // Names planned `idle` are in none of the three sets.
};

// Tag name -> its definition, pointing into the table it was built from.
using TagIndex = std::unordered_map<std::string_view, const TagDef*>;

// By exact name; a later tag with the same name wins. The index borrows
// `tags`, which must outlive it.
[[nodiscard]] TagIndex index_tags(std::span<const TagDef> tags);

// The names a group of references really reads from the field: each name
// trimmed, empty ones and repeats skipped, calc tags replaced by what their
// formulas read (breadth first, each name visited once, so cycles end; a
// formula that does not parse adds nothing), internal and system tags dropped.
// Names the table lacks are kept, except those beginning with "System_".
[[nodiscard]] std::set<std::string> calc_dependencies(std::span<const std::string> names,
                                                      const TagIndex& tag_index);
[[nodiscard]] std::set<std::string> calc_dependencies(std::span<const std::string_view> names,
                                                      const TagIndex& tag_index);

// Missing rules or history groups are passed as empty lists, a missing
// equipment-statistics configuration as null.
[[nodiscard]] CollectModePlan plan_collect_modes(
    std::span<const TagDef> tags, std::span<const quarn_core::screen::Screen> screens,
    std::span<const quarn_core::alarm::AlarmRule> rules,
    std::span<const quarn_core::history::HistoryGroup> history_groups,
    const quarn_core::oee::OeeProjectConfig* oee_config,
    const quarn_collect::realtime::CollectConfig& collect_config);

}  // namespace halvane::runtime
