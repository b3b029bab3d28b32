/*
 * Searches a project for tag uses and previews what deleting or renaming a tag would touch. The
 * index and both previews run detail::walk_references with a lambda as sink, so they see the same
 * places in the same order and their counts agree. The index keeps each use it is given, while
 * references_of calls make() just for the name it looks for, so no text is formatted for the rest.
 * The previews only read the view and describe the outcome.
 */
#include "tags/refs/references.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/text/white_space.hpp"
#include "tags/refs/reference_walk.hpp"
#include "tags/validate/tag_rules.hpp"

namespace quarn_tags::refs {

namespace detail {

std::string_view condition_text(quarn_core::alarm::AlarmCondition c) {
  using quarn_core::alarm::AlarmCondition;
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // newly added condition. A value that matches no case gets the empty text below.
  switch (c) {
    case AlarmCondition::high:
      return "高于上限 (>)";
    case AlarmCondition::low:
      return "低于下限 (<)";
    case AlarmCondition::equal:
      return "等于 (=)";
    case AlarmCondition::not_equal:
      return "不等于 (!=)";
  }
  return "";
}

std::string_view mode_text(quarn_core::history::HistoryMode m) {
  return m == quarn_core::history::HistoryMode::periodic ? "定时记录" : "变化记录";
}

}  // namespace detail

namespace {

using quarn_core::project::ProjectView;
using quarn_core::tag_table::TagDef;

// The references of one name, exactly as the index would list them.
std::vector<TagReference> references_of(std::string_view name, const ProjectView& view) {
  std::vector<TagReference> out;
  detail::walk_references(view,
                          [&](std::string_view used, auto&& make) {
                            // The comparison is exact and the walk trims stored names, so a `name`
                            // with outer blanks finds nothing.
                            if (used == name) out.push_back(make());
                          });
  return out;
}

}  // namespace

ReferenceIndex collect_all_references(const ProjectView& view) {
  ReferenceIndex index;
  detail::walk_references(view,
                          [&](std::string_view name, auto&& make) {
                            // The map's std::less<> lets find take the view, so a key string is
                            // built just for the first use of a name.
                            auto it = index.find(name);
                            if (it == index.end()) it = index.try_emplace(std::string(name)).first;
                            it->second.push_back(make());
                          });
  return index;
}

ImportRowAction inspect_delete_all(std::string_view name, const ProjectView& view) {
  ImportRowAction out;
  out.tag = std::string(name);
  out.action = "delete";
  out.references = references_of(name, view);
  // Derived from the list itself, so the flag, the count in the reason and the listed references
  // cannot disagree.
  out.blocked = !out.references.empty();
  out.reason =
      out.blocked
          ? fmt::format("变量「{}」正在被 {} 处引用，禁止直接删除，请先解除引用", name,
                        out.references.size())
          : fmt::format("变量「{}」未被任何画面、计算点、报警规则、历史归档或设备统计引用，可安全删除",
                        name);
  return out;
}

ImportRowAction inspect_rename_all(std::string_view old_name, std::string_view new_name,
                                   const ProjectView& view) {
  const std::string_view to = quarn_core::text::trim(new_name);
  ImportRowAction out;
  out.tag = std::string(old_name);
  out.action = "rename";
  // The check runs on the trimmed name. Both early returns leave `references` empty, so a blocked
  // rename lists no places.
  if (!validate::is_valid_tag_name(to)) {
    out.blocked = true;
    out.reason = fmt::format("新变量名「{}」格式无效", to);
    return out;
  }
  // The first test lets a tag keep its own name, which the table search would otherwise report as
  // taken. Table names are compared here as stored, without trimming.
  if (to != old_name &&
      std::any_of(view.tags.begin(), view.tags.end(), [&](const TagDef& t) { return t.name == to; })) {
    out.blocked = true;
    out.reason = fmt::format("目标变量名「{}」已存在", to);
    return out;
  }
  out.references = references_of(old_name, view);
  out.reason = out.references.empty()
                   ? fmt::format("变量「{}」将改名为「{}」，无外部引用需要联动更新", old_name, to)
                   : fmt::format("变量「{}」改名为「{}」后，将自动联动更新以下 {} 处引用",
                                 old_name, to, out.references.size());
  return out;
}

}  // namespace quarn_tags::refs
