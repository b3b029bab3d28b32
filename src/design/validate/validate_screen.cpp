/*
 * Checks a screen for structural mistakes and returns them as messages in the order found; an
 * empty list means it passed. Checking goes on after a finding, so one call reports as many
 * problems as it can. The id sets tie the steps together: units fill theirs first, groups are
 * checked against it and fill their own, and links are resolved against both.
 */
#include "design/validate/validate_screen.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <string_view>
#include <unordered_set>

#include "core/catalog/catalog.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace quarn_design::validate {

namespace {

namespace qs = quarn_core::screen;
using quarn_core::text::trim;

// Ids are limited in bytes and titles in characters, since a title may hold multi-byte text while
// an accepted id is pure ASCII, where the two counts agree.
constexpr std::size_t kMaxIdBytes = 64;
constexpr std::size_t kMaxTitleChars = 60;
constexpr std::uint32_t kMinWidth = 1200;
constexpr std::uint32_t kMaxWidth = 3840;
constexpr std::uint32_t kMinHeight = 700;
constexpr std::uint32_t kMaxHeight = 2160;

// Views into the screen, which outlives the check: no id is copied.
using IdSet = std::unordered_set<std::string_view>;

// Compares plain ASCII ranges, so the answer does not depend on the locale and the bytes of a
// multi-byte character are refused.
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Screen ids name a folder and allow no "_"; unit and group ids allow it
// after the first character.
bool follows_id_rule(std::string_view id, bool allow_underscore) {
  // The empty test has to come before front(), which is undefined on an empty view. The first
  // character is held to the stricter set, so "-a" and "_a" fail where "a-" passes.
  if (id.empty() || id.size() > kMaxIdBytes || !is_lower_or_digit(id.front())) return false;
  for (char c : id) {
    if (!is_lower_or_digit(c) && c != '-' && !(allow_underscore && c == '_')) return false;
  }
  return true;
}

// Tests each field on its own, so several can be reported together. The id, title and archetype
// are judged trimmed, but schema and theme must match exactly.
void check_screen_fields(const qs::Screen& s, std::vector<std::string>& out) {
  if (s.schema != qs::kScreenSchema)
    out.push_back(fmt::format("schema 必须为 '{}'，当前是 '{}'", qs::kScreenSchema, s.schema));
  if (!follows_id_rule(trim(s.id), false))
    out.push_back(fmt::format("id 必须是小写字母/数字/短横线（1-64字符），当前是 '{}'", s.id));
  const std::string_view title = trim(s.title);
  if (title.empty() || quarn_core::text::count_chars(title) > kMaxTitleChars)
    out.emplace_back("title 必填且不超过 60 字");
  if (!quarn_core::catalog::is_valid_archetype(trim(s.archetype)))
    out.push_back(fmt::format("archetype 无效：'{}'", s.archetype));
  if (s.canvas.theme != "dark" && s.canvas.theme != "light")
    out.emplace_back("canvas.theme 只支持 'dark' 或 'light'");
  if (s.canvas.width < kMinWidth || s.canvas.width > kMaxWidth || s.canvas.height < kMinHeight ||
      s.canvas.height > kMaxHeight)
    out.emplace_back("canvas.width/height 超出支持范围（推荐 1920x1080）");
}

// Fills unit_ids and point_ids while checking. Both hold trimmed views, and a point id must be
// unique across all units, not only within its own.
void check_units(const qs::Screen& s, IdSet& unit_ids, IdSet& point_ids,
                 std::vector<std::string>& out) {
  for (std::size_t i = 0; i < s.units.size(); ++i) {
    const qs::Unit& u = s.units[i];
    const std::string_view id = trim(u.id);
    // An id that breaks the rule is not added to the set, so groups and links that refer to it are
    // reported as well. A repeated id is caught by insert, which returns false in second when the
    // value is already present.
    if (!follows_id_rule(id, true))
      out.push_back(fmt::format("units[{}].id 无效：'{}'", i, id));
    else if (!unit_ids.insert(id).second)
      out.push_back(fmt::format("设备 id 重复：{}", id));
    if (trim(u.name).empty()) out.push_back(fmt::format("设备 {} 缺少 name", id));
    if (!quarn_core::catalog::is_valid_unit_kind(trim(u.kind)))
      out.push_back(fmt::format("设备 {} 的 kind='{}' 不在支持列表内", id, u.kind));
    for (std::size_t j = 0; j < u.points.size(); ++j) {
      const qs::PointDef& p = u.points[j];
      const std::string_view point_id = trim(p.id);
      // Empty ids are kept out of the set; otherwise the second point without an id would be
      // called a duplicate too.
      if (point_id.empty())
        out.push_back(fmt::format("设备 {} 的 points[{}] 缺少 id", id, j));
      else if (!point_ids.insert(point_id).second)
        out.push_back(fmt::format("测点 id 重复：{}", point_id));
      if (trim(p.label).empty()) out.push_back(fmt::format("测点 {} 缺少 label", point_id));
    }
  }
}

// Needs the finished unit_ids, and fills group_ids for the link check.
void check_groups(const qs::Screen& s, const IdSet& unit_ids, IdSet& group_ids,
                  std::vector<std::string>& out) {
  for (std::size_t g = 0; g < s.groups.size(); ++g) {
    const qs::Group& group = s.groups[g];
    const std::string_view id = trim(group.id);
    if (!follows_id_rule(id, true))
      out.push_back(fmt::format("groups[{}].id 无效：'{}'", g, id));
    else if (unit_ids.contains(id) || !group_ids.insert(id).second)
      out.push_back(fmt::format("组 id 重复或与设备冲突：{}", id));
    if (group.kind != "parallel" && group.kind != "train" && group.kind != "cell")
      out.push_back(fmt::format("组 {} 的 kind 必须为 parallel/train/cell", id));
    // An empty list gets one message of its own, as there are no references to look up.
    if (group.members.empty()) {
      out.push_back(fmt::format("组 {} 的 members 必须是非空数组", id));
      continue;
    }
    // Members are references as written: a padded id names no unit.
    for (const std::string& member : group.members) {
      if (!unit_ids.contains(member))
        out.push_back(fmt::format("组 {} 引用了不存在的设备：{}", id, member));
    }
  }
}

void check_links(const qs::Screen& s, const IdSet& unit_ids, const IdSet& group_ids,
                 IdSet& point_ids, std::vector<std::string>& out) {
  // "@…" is a terminal outside the screen (a feed or a discharge): no lookup.
  auto valid_end = [&](std::string_view end) {
    // The order matters: the empty test guards front(), and the "@" test accepts a terminal before
    // either set is searched.
    return !end.empty() && (end.front() == '@' || unit_ids.contains(end) || group_ids.contains(end));
  };
  for (std::size_t k = 0; k < s.links.size(); ++k) {
    const qs::Link& link = s.links[k];
    const std::string_view from = trim(link.from);
    const std::string_view to = trim(link.to);
    if (!valid_end(from)) out.push_back(fmt::format("links[{}].from 引用无效：'{}'", k, from));
    if (!valid_end(to)) out.push_back(fmt::format("links[{}].to 引用无效：'{}'", k, to));
    // Two empty ends are equal as well, but both were already reported above, so they are not
    // called a loop. Equal "@" terminals are refused here although each is valid alone.
    if (!from.empty() && from == to)
      out.push_back(fmt::format("links[{}] 禁止自环连接：{}", k, from));
    if (!quarn_core::catalog::is_valid_medium(trim(link.medium)))
      out.push_back(fmt::format("links[{}].medium 无效：'{}'", k, link.medium));
    if (!quarn_core::catalog::is_valid_link_kind(trim(link.kind)))
      out.push_back(fmt::format("links[{}].kind 无效：'{}'", k, link.kind));
    for (std::size_t j = 0; j < link.points.size(); ++j) {
      const std::string_view point_id = trim(link.points[j].id);
      if (point_id.empty())
        out.push_back(fmt::format("links[{}].points[{}] 缺少 id", k, j));
      else if (!point_ids.insert(point_id).second)
        out.push_back(fmt::format("连线测点 id 重复：{}", point_id));
    }
  }
}

}  // namespace

std::vector<std::string> validate_screen(const qs::Screen& screen) {
  std::vector<std::string> out;
  check_screen_fields(screen, out);
  // Stops early because without units no group member could be resolved, and a single cause would
  // bury the list in follow-up messages.
  if (screen.units.empty()) {
    out.emplace_back("units 必须是非空数组");
    return out;
  }
  IdSet unit_ids;
  IdSet group_ids;
  IdSet point_ids;  // unit and link points share one namespace
  unit_ids.reserve(screen.units.size());
  // These three calls must keep their order, since each reads sets the earlier ones filled.
  // Checking groups first would report every member as unknown.
  check_units(screen, unit_ids, point_ids, out);
  check_groups(screen, unit_ids, group_ids, out);
  check_links(screen, unit_ids, group_ids, point_ids, out);
  return out;
}

}  // namespace quarn_design::validate
