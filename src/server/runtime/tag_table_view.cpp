/*
 * Keeps what a pass derives from its inputs, so that unchanged inputs cost a comparison and not a
 * rebuild. The tag table's view is built first, and the recording cells are then numbered and
 * bound on top of it. The shared inputs are compared by pointer, so a change shows only when it
 * arrives as a new object, while status tags are compared by text. The caller hands back the last
 * result as `kept`; a rebuild makes a new object and leaves the old one intact for whoever still
 * holds it.
 */
#include "server/runtime/tag_table_view.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/text/white_space.hpp"

namespace halvane::runtime {

std::shared_ptr<const TagTableView> tag_table_view(
    std::shared_ptr<const TagTableView> kept, std::shared_ptr<const std::vector<TagDef>> tags) {
  if (kept && kept->tags == tags) return kept;
  auto view = std::make_shared<TagTableView>();
  // The table moves into the view before anything is derived from it, because the index and the
  // formulas refer into *view->tags and need it to live as long as they do.
  view->tags = std::move(tags);
  view->index = index_tags(*view->tags);
  for (const TagDef& tag : *view->tags)
    if (tag.kind == quarn_core::tag_table::TagKind::calc) view->calc_names.insert(tag.name);
  view->calc = quarn_tags::expr::CalcProgram(*view->tags);
  view->calc_cells = CellNames(view->calc.names());
  return view;
}

std::vector<std::string> status_tags_of(std::span<const quarn_core::screen::Screen> screens) {
  std::vector<std::string> out;
  for (const auto& screen : screens)
    for (const auto& unit : screen.units)
      if (unit.status_tag) out.push_back(*unit.status_tag);
  return out;
}

namespace {

// Whether `tags` are the status tags of `screens`, compared in place: a pass
// that changed none builds no list.
bool same_status_tags(const std::vector<std::string>& tags,
                      std::span<const quarn_core::screen::Screen> screens) {
  // Walks the list in step with the screens. With tags A, B, screens giving A, C stop at C;
  // screens giving only A leave i at 1, which the last line catches because the size is 2.
  std::size_t i = 0;
  for (const auto& screen : screens)
    for (const auto& unit : screen.units)
      if (unit.status_tag && (i >= tags.size() || tags[i++] != *unit.status_tag)) return false;
  return i == tags.size();
}

}  // namespace

std::shared_ptr<const RecordingCells> recording_cells(
    std::shared_ptr<const RecordingCells> kept, std::shared_ptr<const TagTableView> table,
    std::shared_ptr<const std::vector<quarn_core::alarm::AlarmRule>> rules,
    std::shared_ptr<const std::vector<quarn_core::history::HistoryGroup>> groups,
    std::shared_ptr<const quarn_core::oee::OeeProjectConfig> oee,
    std::span<const quarn_core::screen::Screen> screens) {
  if (kept && kept->table == table && kept->rules == rules && kept->groups == groups &&
      kept->oee == oee && same_status_tags(kept->status_tags, screens))
    return kept;
  std::vector<std::string> status_tags = status_tags_of(screens);
  std::vector<std::string> read;
  // A name with white space around it goes in twice, so " T1 " can be looked up both as written
  // and as "T1".
  const auto add = [&read](std::string_view name) {
    read.emplace_back(name);
    const std::string_view trimmed = quarn_core::text::trim(name);
    if (trimmed.size() != name.size()) read.emplace_back(trimmed);
  };
  if (rules)
    for (const auto& rule : *rules) {
      add(rule.tag);
      for (const std::string& tag : rule.snapshot_tags) add(tag);
    }
  if (groups)
    for (const auto& group : *groups)
      for (const std::string& tag : group.tags) add(tag);
  if (oee)
    for (const auto& e : oee->equipments)
      for (const auto* tag : {&e.run_tag, &e.stop_tag, &e.alarm_tag, &e.output_tag, &e.reject_tag})
        if (*tag) add(**tag);
  for (const std::string& tag : status_tags) add(tag);
  auto made = std::make_shared<RecordingCells>();
  made->names = CellNames(table->calc.names(), read);
  // Looks names up in made->names, so the line above must have filled it before anything is bound.
  const quarn_core::tag_table::CellNumberOf cell_of = [&names = made->names](std::string_view name) {
    return names.number_of(name);
  };
  if (rules) made->bound_rules = quarn_alarm::engine::bind_rules(*rules, *table->tags, cell_of);
  if (groups) made->bound_groups = quarn_history::history_store::bind_groups(*groups, cell_of);
  if (oee) made->bound_oee = quarn_history::oee_store::bind_equipment(*oee, cell_of);
  // These moves empty the parameters, so they come after the binding, which still reads through
  // them. Holding the inputs here also keeps alive what the bound forms refer to.
  made->table = std::move(table);
  made->rules = std::move(rules);
  made->groups = std::move(groups);
  made->oee = std::move(oee);
  made->status_tags = std::move(status_tags);
  return made;
}

}  // namespace halvane::runtime
