#pragma once
// Small screens for the placer tests: units from the project builder, then
// the fields, links and groups each example needs; and the placed records
// in a form that compares whole and prints readably.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/record/write.hpp"
#include "core/screen/screen.hpp"
#include "design/layout/screen_layout.hpp"
#include "support/project_dir.hpp"

namespace quarn_design::layout {

inline void PrintTo(const Rect& r, std::ostream* os) { *os << debug_text(r); }
inline void PrintTo(const LayoutGroup& g, std::ostream* os) { *os << quarn_core::record::to_compact(g); }
inline void PrintTo(const LayoutBusbar& b, std::ostream* os) { *os << quarn_core::record::to_compact(b); }
inline void PrintTo(const LayoutEdge& e, std::ostream* os) { *os << quarn_core::record::to_compact(e); }
inline void PrintTo(const LayoutTerminal& t, std::ostream* os) { *os << quarn_core::record::to_compact(t); }

}  // namespace quarn_design::layout

namespace placer_sketch {

namespace qs = quarn_core::screen;
namespace ql = quarn_design::layout;
using quarn_core::record::Pair;

class Sketch {
 public:
  explicit Sketch(std::vector<std::string> ids) {
    halvane_test::ScreenBuilder b("s");
    for (std::string& id : ids) b.unit(id, id);
    screen_ = b.build();
  }

  // The last unit of that id, to set the fields an example needs.
  qs::Unit& unit(const std::string& id) {
    for (auto it = screen_.units.rbegin(); it != screen_.units.rend(); ++it)
      if (it->id == id) return *it;
    ADD_FAILURE() << "no unit " << id;
    return screen_.units.emplace_back();
  }
  Sketch& order(const std::string& id, int order) {
    unit(id).order = order;
    return *this;
  }
  Sketch& voltage(const std::string& id, double kv) {
    unit(id).voltage_kv = kv;
    return *this;
  }
  Sketch& kind(const std::string& id, std::string kind) {
    unit(id).kind = std::move(kind);
    return *this;
  }
  Sketch& role(const std::string& id, std::string role) {
    unit(id).role = std::move(role);
    return *this;
  }
  Sketch& lane(const std::string& id, std::string lane) {
    unit(id).lane = std::move(lane);
    return *this;
  }
  Sketch& zone(const std::string& id, std::string zone) {
    unit(id).zone = std::move(zone);
    return *this;
  }
  Sketch& archetype(std::string word) {
    screen_.archetype = std::move(word);
    return *this;
  }
  // A declared zone of the screen.
  Sketch& add_zone(std::string id, std::string name, std::optional<std::string> lane = std::nullopt) {
    qs::Zone& z = screen_.zones.emplace_back();
    z.id = std::move(id);
    z.name = std::move(name);
    z.lane = std::move(lane);
    return *this;
  }
  Sketch& add_unit(std::string id) {
    qs::Unit& u = screen_.units.emplace_back();
    u.name = id;
    u.id = std::move(id);
    return *this;
  }
  Sketch& link(std::string from, std::string to, std::string kind = "flow") {
    qs::Link& l = screen_.links.emplace_back();
    l.from = std::move(from);
    l.to = std::move(to);
    l.kind = std::move(kind);
    return *this;
  }
  Sketch& group(std::string id, std::string kind, std::vector<std::string> members,
                std::optional<std::string> note = std::nullopt) {
    qs::Group& g = screen_.groups.emplace_back();
    g.id = std::move(id);
    g.kind = std::move(kind);
    g.members = std::move(members);
    g.note = std::move(note);
    return *this;
  }

  // NOLINTNEXTLINE(google-explicit-constructor): reads as a screen where one is wanted
  operator const qs::Screen&() const { return screen_; }

 private:
  qs::Screen screen_;
};

// A node as compared: id, style and rect (the unit copy is checked apart).
struct Placed {
  std::string id;
  std::string style;
  ql::Rect rect;

  friend bool operator==(const Placed&, const Placed&) = default;
  friend void PrintTo(const Placed& p, std::ostream* os) {
    *os << p.id << " " << p.style << " " << ql::debug_text(p.rect);
  }
};

inline std::vector<Placed> placed(const ql::ScreenLayout& l) {
  std::vector<Placed> out;
  for (const ql::LayoutNode& n : l.nodes) out.push_back({n.id, n.style, n.rect});
  return out;
}

// An edge's polyline by its id; empty when the layout has no such edge.
inline std::vector<Pair> points_of(const ql::ScreenLayout& l, const std::string& id) {
  for (const ql::LayoutEdge& e : l.edges)
    if (e.id == id) return e.points_xy;
  return {};
}

}  // namespace placer_sketch
