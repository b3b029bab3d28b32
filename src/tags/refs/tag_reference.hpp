#pragma once
// Where a tag is used, and what deleting or renaming it would touch. Built by
// the reference search, shown by the tag endpoints, the tag list tool and the
// previews of change plans. Written only; words always as bare strings.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/record/fields.hpp"
#include "core/record/words.hpp"

namespace quarn_tags::refs {

// The kind of record that holds a reference.
enum class TagReferenceKind : std::uint8_t {
  screen_unit_point,  // a point of a unit, or a unit's status tag
  screen_link_point,
  calc_tag,       // a calculated tag's formula
  alarm_rule,     // the watched tag or a snapshot tag
  history_group,  // a recorded tag
  oee_config,     // a signal of a monitored equipment
};

constexpr auto word_table(std::type_identity<TagReferenceKind>) {
  return quarn_core::record::words<TagReferenceKind>("screen_unit_point", "screen_link_point",
                                                     "calc_tag", "alarm_rule", "history_group",
                                                     "oee_config");
}

// One use of a tag.
struct TagReference {
  std::string target_id;    // the record holding it (a screen's id for screen references)
  std::string target_name;  // its display name (a screen's title)
  std::string location;     // the place inside that record, for people
  TagReferenceKind kind = TagReferenceKind::screen_unit_point;

  friend bool operator==(const TagReference&, const TagReference&) = default;
};

// Written with the kind first; every key always.
constexpr auto record_table(std::type_identity<TagReference>) {
  namespace r = quarn_core::record;
  using R = TagReference;
  return r::table<R>(
      "TagReference", r::required("kind", &R::kind), r::required("target_id", &R::target_id),
      r::required("target_name", &R::target_name), r::required("location", &R::location));
}

// The impact of deleting or renaming one tag.
struct ImportRowAction {
  std::string tag;     // for a rename, the current name
  std::string action;  // "delete" or "rename"
  bool blocked = false;
  std::string reason;
  // Delete: the references that forbid it; rename: those it will update.
  std::vector<TagReference> references;

  friend bool operator==(const ImportRowAction&, const ImportRowAction&) = default;
};

// Five keys, none ever left out; `references` is "[]" when empty.
constexpr auto record_table(std::type_identity<ImportRowAction>) {
  namespace r = quarn_core::record;
  using R = ImportRowAction;
  return r::table<R>("ImportRowAction", r::required("tag", &R::tag),
                     r::required("action", &R::action), r::required("blocked", &R::blocked),
                     r::required("reason", &R::reason), r::required("references", &R::references));
}

}  // namespace quarn_tags::refs
