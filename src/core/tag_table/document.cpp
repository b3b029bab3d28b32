/*
 * Serialises the tag list through the record layer, returning its text or error unchanged.
 */
#include "core/tag_table/document.hpp"

#include "core/record/document.hpp"

namespace quarn_core::tag_table {

Result<std::string> tags_document(const std::vector<TagDef>& tags) {
  return record::to_document(tags);
}

}  // namespace quarn_core::tag_table
