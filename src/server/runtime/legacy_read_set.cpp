/*
 * Works out the tags to read in two stages. The names the screens yield directly go straight into
 * the result, while names referenced by screens, rules, groups and equipment are gathered first
 * and then sorted into io tags, which are read, and calculated ones, which start a walk through
 * their formulas. One ordered set collects both stages, which removes repeats and sorts the
 * result.
 */
#include "server/runtime/legacy_read_set.hpp"

#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "collect/realtime/ulto_poll.hpp"
#include "core/text/white_space.hpp"
#include "tags/expr/idents.hpp"
#include "tags/expr/parser.hpp"

namespace halvane::runtime {
namespace {

using NameSet = std::set<std::string, std::less<>>;
using quarn_core::tag_table::TagKind;

void add_trimmed(NameSet& out, std::string_view name) {
  out.emplace(quarn_core::text::trim(name));
}

void add_if_set(NameSet& out, const std::optional<std::string>& name) {
  if (name) add_trimmed(out, *name);
}

// Gathers names of any kind without looking at the tag table; the caller sorts them out.
NameSet referenced_names(std::span<const quarn_core::screen::Screen> screens,
                         const AlarmRules* rules, const HistoryGroups* groups,
    const quarn_core::oee::OeeProjectConfig* oee) {
  NameSet out;
  for (const auto& screen : screens) {
    for (const auto& entry : screen.collect_all_points()) add_if_set(out, entry.point.tag);
    for (const auto& unit : screen.units) add_if_set(out, unit.status_tag);
  }
  if (rules) {
    for (const auto& rule : *rules) {
      if (!rule.enabled) continue;
      add_trimmed(out, rule.tag);
      for (const auto& name : rule.snapshot_tags) add_trimmed(out, name);
    }
  }
  if (groups) {
    for (const auto& group : *groups) {
      if (!group.enabled) continue;
      for (const auto& name : group.tags) add_trimmed(out, name);
    }
  }
  if (oee) {
    for (const auto& equipment : oee->equipments) {
      if (!equipment.enabled) continue;
      for (const auto* tag : {&equipment.run_tag, &equipment.stop_tag, &equipment.alarm_tag,
                              &equipment.output_tag, &equipment.reject_tag})
        add_if_set(out, *tag);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> legacy_read_set(
    std::span<const quarn_core::screen::Screen> screens, std::span<const TagDef> tags,
    const CalcNames& calc_names, const AlarmRules* rules, const HistoryGroups* groups,
    const quarn_core::oee::OeeProjectConfig* oee) {
  std::map<std::string_view, const TagDef*, std::less<>> index;
  // Keys are views into `tags`, so nothing is copied; of two tags with the same name the first
  // counts.
  for (const auto& tag : tags) index.emplace(tag.name, &tag);
  const auto is_io = [&](std::string_view name) {
    const auto found = index.find(name);
    return found != index.end() && found->second->kind == TagKind::io;
  };

  NameSet read;
  for (const auto& screen : screens)
    for (auto& name : quarn_collect::realtime::screen_ulto_tags(screen, calc_names))
      read.insert(std::move(name));

  std::vector<std::string_view> work;
  // A name that is neither an io tag nor calculated is dropped here.
  for (const auto& name : referenced_names(screens, rules, groups, oee)) {
    if (is_io(name)) read.insert(name);
    // Views into `calc_names`, which outlives the walk.
    if (const auto calc = calc_names.find(name); calc != calc_names.end()) work.push_back(*calc);
  }

  // Depth first over the formulas; a visited set stops cycles.
  std::set<std::string_view, std::less<>> visited;
  // For example, with A = B + x, B = A + y and a rule on A, where x and y are io tags: A queues B
  // and adds x, B queues A again and adds y, and the second A is skipped, leaving x and y.
  while (!work.empty()) {
    const std::string_view name = work.back();
    work.pop_back();
    if (!visited.insert(name).second) continue;
    const auto found = index.find(name);
    if (found == index.end()) continue;
    auto expr = quarn_tags::expr::parse_expr(found->second->expression);
    if (!expr) continue;
    quarn_tags::expr::IdentSet idents;
    quarn_tags::expr::collect_idents(*expr, idents);
    for (const auto& ident : idents) {
      // Calculated names are tested first, so an identifier is either followed or read, not both.
      if (const auto calc = calc_names.find(ident); calc != calc_names.end()) {
        work.push_back(*calc);
      } else if (is_io(ident)) {
        read.insert(ident);
      }
    }
  }
  return {read.begin(), read.end()};
}

}  // namespace halvane::runtime
