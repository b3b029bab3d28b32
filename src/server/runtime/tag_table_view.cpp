#include "server/runtime/tag_table_view.hpp"

#include <utility>

namespace halvane::runtime {

std::shared_ptr<const TagTableView> tag_table_view(
    std::shared_ptr<const TagTableView> kept, std::shared_ptr<const std::vector<TagDef>> tags) {
  if (kept && kept->tags == tags) return kept;
  auto view = std::make_shared<TagTableView>();
  view->tags = std::move(tags);
  view->index = index_tags(*view->tags);
  for (const TagDef& tag : *view->tags)
    if (tag.kind == quarn_core::tag_table::TagKind::calc) view->calc_names.insert(tag.name);
  view->calc = quarn_tags::expr::CalcProgram(*view->tags);
  view->calc_cells = CellNames(view->calc.names());
  return view;
}

}  // namespace halvane::runtime
