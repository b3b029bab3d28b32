#pragma once
// A small clean process screen for the topology tests and builders for the
// pieces the rows add to it.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/screen/screen.hpp"

namespace topology_fixture {

namespace qs = quarn_core::screen;

inline qs::PointDef point(std::string id, std::string label, std::string unit = {}) {
  qs::PointDef p;
  p.id = std::move(id);
  p.label = std::move(label);
  p.unit = std::move(unit);
  return p;
}

inline qs::Unit& add_unit(qs::Screen& s, std::string id, std::string name) {
  qs::Unit& u = s.units.emplace_back();
  u.id = std::move(id);
  u.name = std::move(name);
  return u;
}

inline qs::Link& add_link(qs::Screen& s, std::string from, std::string to,
                          std::string medium = "material", std::string kind = "flow") {
  qs::Link& l = s.links.emplace_back();
  l.from = std::move(from);
  l.to = std::move(to);
  l.medium = std::move(medium);
  l.kind = std::move(kind);
  return l;
}

inline qs::Group& add_group(qs::Screen& s, std::string id, std::vector<std::string> members,
                            std::string kind = "parallel") {
  qs::Group& g = s.groups.emplace_back();
  g.id = std::move(id);
  g.kind = std::move(kind);
  g.members = std::move(members);
  return g;
}

inline qs::Zone& add_zone(qs::Screen& s, std::string id,
                          std::optional<quarn_core::json::Value> archetype = std::nullopt) {
  qs::Zone& z = s.zones.emplace_back();
  z.id = std::move(id);
  z.name = z.id;
  if (archetype) z.kept_keys.emplace("archetype", std::move(*archetype));
  return z;
}

// Pump a feeds tank b by one material flow link; each has one fitting point.
// Valid, and every rule passes on it.
inline qs::Screen clean_screen() {
  qs::Screen s;
  s.id = "line-01";
  s.title = "一号线";
  s.archetype = "process";
  add_unit(s, "a", "泵").points.push_back(point("pt-a", "出口压力", "MPa"));
  add_unit(s, "b", "罐").points.push_back(point("lt-b", "液位", "m"));
  add_link(s, "a", "b");
  return s;
}

}  // namespace topology_fixture
