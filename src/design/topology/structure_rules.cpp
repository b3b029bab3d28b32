// T1 to T4: how units are joined, grouped and ordered.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/text/white_space.hpp"
#include "design/topology/rules.hpp"
#include "design/topology/tables.hpp"

namespace quarn_design::topology {

namespace {

namespace qs = quarn_core::screen;
using quarn_core::text::trim;
using Findings = std::vector<std::string>;

// Looks for each word as a plain substring, with no word boundary needed: 冷却回水管 matches through
// 回水. Letter case is not folded.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// Null is an ordinary answer here: it tells the callers to try the same id as a unit.
const qs::Group* group_named(const CheckContext& ctx, std::string_view id) {
  const auto it = ctx.groups_by_id.find(id);
  return it == ctx.groups_by_id.end() ? nullptr : it->second;
}

const qs::Unit* unit_named(const CheckContext& ctx, std::string_view id) {
  const auto it = ctx.units_by_id.find(id);
  return it == ctx.units_by_id.end() ? nullptr : it->second;
}

// A group end stands for its members: it is in the fleet through any of them.
bool in_fleet(const CheckContext& ctx, std::string_view end) {
  // The group lookup comes first, so an id shared by a group and a unit is judged by the group's
  // members. A group without members is outside the fleet.
  if (const qs::Group* g = group_named(ctx, end)) {
    return std::any_of(g->members.begin(), g->members.end(),
                       [&](const std::string& m) { return ctx.fleet_units.contains(m); });
  }
  return ctx.fleet_units.contains(end);
}

void append_escaped(std::string& out, std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    // Each continue resumes the byte loop, so only bytes without a short escape reach the tests
    // below the switch.
    switch (b) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", b);
    } else if (b == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(name[i + 1]));
      ++i;
    } else {
      out += name[i];
    }
  }
}

}  // namespace

std::string quoted_name_list(std::span<const std::string_view> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    append_escaped(out, names[i]);
    out += '"';
  }
  out += ']';
  return out;
}

// A link breaks the rule only when its medium moves goods and both ends are in the fleet, so a
// fleet machine may still be joined to something outside it.
void rule_fleet_material(const Screen& s, const CheckContext& ctx, TopologyReport& report) {
  Findings errors;
  for (const qs::Link& l : s.links) {
    const std::string_view medium = trim(l.medium);
    if (medium != "material" && medium != "product" && medium != "web") continue;
    const std::string_view from = trim(l.from);
    const std::string_view to = trim(l.to);
    if (in_fleet(ctx, from) && in_fleet(ctx, to))
      errors.push_back(fmt::format("独立机群禁止机间物流连线：{} -> {}（介质 {}）", from, to, medium));
  }
  rule_result(report, "T1", "独立机群不连物流", std::move(errors), {});
}

// Works group by group and looks members up by id as written. Size and duplicate names give
// errors, the standby hint gives a warning, and one group can cause all three.
void rule_parallel_groups(const Screen& s, const CheckContext& ctx, TopologyReport& report) {
  Findings errors;
  Findings warnings;
  std::vector<std::string_view> names;
  std::unordered_set<std::string_view> distinct;
  for (const qs::Group& g : s.groups) {
    if (g.kind != "parallel") continue;
    // Ids that name no unit still count as members here.
    if (g.members.size() < 2)
      errors.push_back(fmt::format("并联组 {} 至少需要 2 台独立设备，当前仅 {} 台", g.id,
                                   g.members.size()));
    // Both containers are reused across groups and must start empty, or a name found in two
    // different groups would pass for a duplicate.
    names.clear();
    distinct.clear();
    bool any_standby_role = false;
    bool any_standby_status = false;
    for (const std::string& m : g.members) {
      const qs::Unit* u = unit_named(ctx, m);
      if (u == nullptr) continue;
      // Names are trimmed before they are compared, so two that differ only in outer white space
      // collide. Members that name no unit add nothing here.
      names.push_back(trim(u->name));
      distinct.insert(names.back());
      any_standby_role = any_standby_role || u->role == "standby";
      any_standby_status = any_standby_status || u->status == "standby";
    }
    // Three names of which two are equal leave two in the set, and 2 < 3 reports the group. The
    // message lists all the names, not just the repeated one.
    if (distinct.size() < names.size())
      errors.push_back(fmt::format("并联组 {} 存在重名设备，无法逐台辨识：{}", g.id,
                                   quoted_name_list(names)));
    // The flags are gathered over the whole group: a single member with status standby silences
    // the hint, even if it is not the one with the standby role.
    if (!g.members.empty() && !ctx.units_by_id.empty() && any_standby_role && !any_standby_status)
      warnings.push_back(fmt::format(
          "并联组 {} 标了备用位(role=standby)，建议将其 status 设为 standby 以便与故障/停机区分",
          g.id));
  }
  rule_result(report, "T2", "并联逐台与备用区分", std::move(errors), std::move(warnings));
}

// Counts the link ends at each unit first, then judges the units against those counts. The
// counting covers all links whatever their kind or medium.
void rule_connectivity(const Screen& s, const CheckContext& ctx, TopologyReport& report) {
  struct Counts {
    std::size_t in = 0;
    std::size_t out = 0;
  };
  std::unordered_map<std::string_view, Counts> counts;
  counts.reserve(ctx.units_by_id.size());
  // Seeding with the known units fixes the set of keys. The lookups in count_end use find, so
  // outside terminals and unknown ids are dropped instead of gaining an entry.
  for (const auto& [id, unit] : ctx.units_by_id) counts.emplace(id, Counts{});
  // A group end counts once for every member entry that is a unit.
  auto count_end = [&](std::string_view end, std::size_t Counts::*side) {
    // A link into a group of three distinct units adds one to the input count of each of them, not
    // three to a single count.
    if (const qs::Group* g = group_named(ctx, end)) {
      for (const std::string& m : g->members) {
        const auto it = counts.find(m);
        if (it != counts.end()) ++(it->second.*side);
      }
    } else if (const auto it = counts.find(end); it != counts.end()) {
      ++(it->second.*side);
    }
  };
  for (const qs::Link& l : s.links) {
    count_end(trim(l.from), &Counts::out);
    count_end(trim(l.to), &Counts::in);
  }

  Findings errors;
  // Fleet machines and portal tiles stand alone by design.
  if (ctx.archetype != "fleet" && ctx.archetype != "portal") {
    const bool batch = ctx.archetype == "batch";
    for (const qs::Unit& u : s.units) {
      if (ctx.fleet_units.contains(u.id)) continue;
      // Cleaning-in-place skids on batch screens are served by hoses, not drawn lines.
      if (batch && (u.role == "cip" || u.zone == "cip")) continue;
      // A merge unit with no links at all gets two errors, one as an isolated unit and one for
      // having 0 of 2 inputs. With one input it gets only the second.
      const Counts c = counts[u.id];
      if (c.in == 0 && c.out == 0)
        errors.push_back(fmt::format("设备「{}」({}) 没有任何工艺连接（孤立设备）", u.name, u.id));
      if (u.role == "merge" && c.in < 2)
        errors.push_back(
            fmt::format("汇合点「{}」({}) 仅 {} 路输入，至少需要 2 路", u.name, u.id, c.in));
      if (u.role == "split" && c.out < 2)
        errors.push_back(
            fmt::format("分流点「{}」({}) 仅 {} 路输出，至少需要 2 路", u.name, u.id, c.out));
    }
  }
  rule_result(report, "T3", "连通性与分流汇合", std::move(errors), {});
}

void rule_return_lines(const Screen& s, const CheckContext& /*ctx*/, TopologyReport& report) {
  // Gives units and groups a place in the process, so that a link can be seen to run backwards by
  // comparing two numbers.
  std::unordered_map<std::string_view, std::int32_t> step;
  step.reserve(s.units.size() + s.groups.size());
  for (std::size_t i = 0; i < s.units.size(); ++i) {
    const qs::Unit& u = s.units[i];
    // Without an explicit order the place is the position counted from 1, so the first unit gets
    // 1. Explicit and positional values share one scale.
    step.insert_or_assign(u.id, u.order ? *u.order : static_cast<std::int32_t>(i + 1));
  }
  for (const qs::Group& g : s.groups) {
    // A group stands at its earliest member: members at 4 and 2 put it at 2. Units must already be
    // in the map for this to work.
    std::optional<std::int32_t> least;
    for (const std::string& m : g.members) {
      const auto it = step.find(m);
      if (it != step.end()) least = least ? std::min(*least, it->second) : it->second;
    }
    // A group with no member in the map gets 0. This also replaces the entry of a unit with the
    // same id.
    step.insert_or_assign(g.id, least.value_or(0));
  }

  Findings errors;
  Findings warnings;
  for (const qs::Link& l : s.links) {
    const std::string_view kind = trim(l.kind);
    if (kind != "flow") continue;
    const std::string_view label = trim(l.label);
    const std::string_view from = trim(l.from);
    const std::string_view to = trim(l.to);
    // The label and the direction are tested separately, so one flow link can yield both an error
    // and a warning.
    if (contains_any(label, kReturnWords))
      errors.push_back(fmt::format(
          "连线「{}」({}->{}) 描述为回流/返料/旁路，kind 不能为 flow，应为 return/recycle/bypass",
          label, from, to));
    const auto f = step.find(from);
    const auto t = step.find(to);
    // Both ends must have a place, so links to outside terminals are not compared. From 3 to 1
    // warns, while equal places do not.
    if (f != step.end() && t != step.end() && t->second < f->second)
      warnings.push_back(fmt::format(
          "连线 {}->{} 指向更靠前的工序，如属回流/返料建议将 kind 设为 return 或 recycle", from,
          to));
  }
  rule_result(report, "T4", "回流与返料区分", std::move(errors), std::move(warnings));
}

}  // namespace quarn_design::topology
