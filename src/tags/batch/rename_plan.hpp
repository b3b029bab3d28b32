#pragma once
// The plan of a batch rename: every requested tag's new name, checked for the
// name rule and for collisions, with the references its rename rewrites.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/project/project_view.hpp"
#include "core/record/fields.hpp"
#include "core/tag_table/batch_rename.hpp"

namespace quarn_tags::batch {

struct BatchRenamePreviewItem {
  std::string old_name;
  std::string new_name;
  std::optional<std::string> error;  // none: the item may be applied
  std::uint64_t ref_count = 0;

  friend bool operator==(const BatchRenamePreviewItem&, const BatchRenamePreviewItem&) = default;
};

// `error` is written null when the item is fine.
constexpr auto record_table(std::type_identity<BatchRenamePreviewItem>) {
  namespace r = quarn_core::record;
  using R = BatchRenamePreviewItem;
  return r::table<R>("BatchRenamePreviewItem", r::required("old_name", &R::old_name),
                     r::required("new_name", &R::new_name), r::required("ref_count", &R::ref_count),
                     r::optional("error", &R::error).write(r::Write::null_when_absent));
}

struct BatchRenamePreview {
  std::vector<BatchRenamePreviewItem> items;  // one per requested name, in request order
  std::uint64_t total_refs_affected = 0;      // items with errors included
  bool ok = true;                             // no item has an error

  friend bool operator==(const BatchRenamePreview&, const BatchRenamePreview&) = default;
};

constexpr auto record_table(std::type_identity<BatchRenamePreview>) {
  namespace r = quarn_core::record;
  using R = BatchRenamePreview;
  return r::table<R>("BatchRenamePreview", r::required("ok", &R::ok),
                     r::required("items", &R::items),
                     r::required("total_refs_affected", &R::total_refs_affected));
}

// Each requested name as given: an unknown one gets "源变量不存在"; otherwise
// find/replace (untrimmed, non-overlapping, left to right), then the trimmed
// prefix and suffix, then the checks in order: the name rule, a clash with an
// unselected tag, a clash with an earlier planned name. Swaps among selected
// tags are allowed. Never fails as a whole.
[[nodiscard]] BatchRenamePreview preview_batch_rename_all(
    const quarn_core::tag_table::BatchRenameRequest& request,
    const quarn_core::project::ProjectView& view);

}  // namespace quarn_tags::batch
