/*
 * Supplies the fallback group label and passes tag lists to the record serialiser, returning its
 * result unchanged.
 */
#include "core/tag_table/tag_def.hpp"

#include "core/record/document.hpp"

namespace quarn_core::tag_table {

std::string default_group() { return "默认分组"; }

Result<std::string> tags_document(const std::vector<TagDef>& tags) {
  return record::to_document(tags);
}

}  // namespace quarn_core::tag_table
