#pragma once
// One row of the tag list: the tag's own members exactly as the tag file holds
// them, then its latest value, where it is used and, when the collection plan
// has an entry for it, how it is collected. Also the usage counts over the list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/record/fields.hpp"
#include "core/record/member.hpp"
#include "core/screen/point_value.hpp"
#include "core/screen/point_words.hpp"
#include "core/tag_table/live_value.hpp"
#include "core/tag_table/tag_def.hpp"
#include "core/tag_table/words.hpp"
#include "tags/refs/tag_reference.hpp"

namespace halvane::tags_api {

using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;
using quarn_core::tag_table::CollectPolicy;
using quarn_core::tag_table::TagDef;
using quarn_tags::refs::TagReference;

// The latest value of a tag: the runtime's own record, so rows take the
// values of latest_values as they are.
using TagLive = quarn_core::tag_table::LiveValue;

// How the collection plan treats a tag.
struct TagCollectPolicy {
  CollectPolicy mode = CollectPolicy::auto_;
  std::string effective{};  // the mode that applies, in the plan's words
  std::string reason{};

  friend bool operator==(const TagCollectPolicy&, const TagCollectPolicy&) = default;
};

struct TagView {
  TagDef tag{};
  TagLive live{};
  std::vector<TagReference> references{};
  bool used = false;  // references is not empty
  std::optional<TagCollectPolicy> collect_policy{};

  friend bool operator==(const TagView&, const TagView&) = default;
};

struct TagUsageSummary {
  std::uint64_t total = 0;  // rows of the table's own tags
  std::uint64_t used = 0;
  std::uint64_t unused = 0;
  std::uint64_t io = 0;
  std::uint64_t internal = 0;
  std::uint64_t calc = 0;
  std::uint64_t system = 0;       // rows of the built-in system tags
  std::uint64_t bad_quality = 0;  // own rows whose live quality is not good

  friend bool operator==(const TagUsageSummary&, const TagUsageSummary&) = default;
};

constexpr auto record_table(std::type_identity<TagCollectPolicy>) {
  namespace r = quarn_core::record;
  using R = TagCollectPolicy;
  return r::table<R>("TagCollectPolicy", r::required("mode", &R::mode),
                     r::required("effective", &R::effective), r::required("reason", &R::reason));
}

// One row: the tag's members with their file omissions, then `live`,
// `references`, `used` and, only when set, `collect_policy`.
constexpr auto record_table(std::type_identity<TagView>) {
  namespace r = quarn_core::record;
  using R = TagView;
  return r::table<R>("TagView", r::flatten(&R::tag), r::required("live", &R::live),
                     r::required("references", &R::references), r::required("used", &R::used),
                     r::optional("collect_policy", &R::collect_policy));
}

constexpr auto record_table(std::type_identity<TagUsageSummary>) {
  namespace r = quarn_core::record;
  using R = TagUsageSummary;
  return r::table<R>("TagUsageSummary", r::required("total", &R::total),
                     r::required("used", &R::used), r::required("unused", &R::unused),
                     r::required("io", &R::io), r::required("internal", &R::internal),
                     r::required("calc", &R::calc), r::required("system", &R::system),
                     r::required("bad_quality", &R::bad_quality));
}

// The live object of a tag that has no latest value.
[[nodiscard]] TagLive unpolled_live(std::string name);
// The live object of a built-in system tag that has no latest value yet.
[[nodiscard]] TagLive idle_system_live(std::string name);
// Every built-in system tag's collection entry.
[[nodiscard]] TagCollectPolicy system_tag_policy();

// The counts over the table's own rows and the number of system rows.
[[nodiscard]] TagUsageSummary usage_summary(const std::vector<TagView>& own,
                                            std::size_t system_rows);

// `key` with the rows in the given order, into an open object (the list
// body's `tags` and `system_tags`).
template <class Sink>
void write_tag_list_member(Sink& sink, std::string_view key, const std::vector<TagView>& rows) {
  quarn_core::record::member(sink, key, rows);
}

// "summary": the usage counts, into an open object.
template <class Sink>
void write_summary_member(Sink& sink, const TagUsageSummary& summary) {
  quarn_core::record::member(sink, "summary", summary);
}

}  // namespace halvane::tags_api
