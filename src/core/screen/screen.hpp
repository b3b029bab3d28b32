#pragma once
// The screen document "halvane/screen-v1": one process screen with its stage,
// zones, units, groups, links, panels and hero picture. Reading tests no ids
// and no catalogue words; that is the screen validation's job.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/value.hpp"
#include "core/record/fields.hpp"
#include "core/screen/defaults.hpp"
#include "core/screen/link.hpp"
#include "core/screen/panels.hpp"
#include "core/screen/point_with_owner.hpp"
#include "core/screen/screen_summary.hpp"
#include "core/screen/unit.hpp"

namespace quarn_core::screen {

inline constexpr std::string_view kScreenSchema = "halvane/screen-v1";

// The stage. Given as an object or as [width, height, theme]; always written
// as an object. Undeclared keys are dropped.
struct Canvas {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::string theme = default_theme();

  friend bool operator==(const Canvas&, const Canvas&) = default;
};

constexpr auto record_table(std::type_identity<Canvas>) {
  namespace r = record;
  using R = Canvas;
  return r::table<R>("Canvas", r::defaulted("width", &R::width),
                     r::defaulted("height", &R::height),
                     r::defaulted("theme", &R::theme));
}

struct HeroConfig {
  std::string image;
  std::optional<std::string> bg;
  record::KeptKeys kept_keys;

  friend bool operator==(const HeroConfig&, const HeroConfig&) = default;
};

constexpr auto record_table(std::type_identity<HeroConfig>) {
  namespace r = record;
  using R = HeroConfig;
  return r::table<R>("HeroConfig", r::defaulted("image", &R::image), r::optional("bg", &R::bg))
      .keep(&R::kept_keys);
}

// A named area of the stage; units name it by id.
struct Zone {
  std::string id;
  std::string name;
  std::optional<std::string> lane;
  record::KeptKeys kept_keys;

  friend bool operator==(const Zone&, const Zone&) = default;
};

constexpr auto record_table(std::type_identity<Zone>) {
  namespace r = record;
  using R = Zone;
  return r::table<R>("Zone", r::required("id", &R::id), r::required("name", &R::name),
                     r::optional("lane", &R::lane))
      .keep(&R::kept_keys);
}

struct Screen {
  std::string schema{kScreenSchema};  // any text reads; validation wants kScreenSchema
  std::string id;                     // the folder name under project/screens/
  std::string title;
  std::string subtitle;
  std::string archetype;
  Canvas canvas;
  std::string scope;
  std::vector<std::string> assumptions;
  std::vector<json::Value> questions;  // each kept as read
  std::vector<Zone> zones;
  std::vector<Unit> units;
  std::vector<Group> groups;
  std::vector<Link> links;
  Panels panels;
  std::optional<HeroConfig> hero;
  std::optional<std::string> parent_screen_id;
  record::KeptKeys kept_keys;

  // Every point with its owner: the units' points in unit and point order,
  // then the links' points. Copies each point; per-tick callers that only
  // look use visit_points.
  [[nodiscard]] std::vector<PointWithOwner> collect_all_points() const;

  // Calls visit(const PointWithOwnerRef&) for each entry collect_all_points
  // gives, in the same order, without copying the points.
  template <class Visit>
  void visit_points(Visit&& visit) const;

  // The screen's line in screen lists; point_count is the number of entries
  // of collect_all_points.
  [[nodiscard]] ScreenSummary summary() const;
  // Entries of collect_all_points whose tag is present and not blank.
  [[nodiscard]] std::size_t bound_point_count() const;

  friend bool operator==(const Screen&, const Screen&) = default;
};

template <class Visit>
void Screen::visit_points(Visit&& visit) const {
  for (const Unit& u : units) {
    for (const PointDef& p : u.points) visit(PointWithOwnerRef{p, u.id, u.name, u.status});
  }
  // A link has no id of its own: it is named by its position among all links.
  char id[32] = "link_";
  std::string joined;  // from→to, reused across links
  for (std::size_t i = 0; i < links.size(); ++i) {
    const Link& l = links[i];
    if (l.points.empty()) continue;
    const char* end = std::to_chars(id + 5, id + sizeof id, i).ptr;
    const std::string_view owner_id(id, static_cast<std::size_t>(end - id));
    std::string_view owner_name = l.label;
    if (l.label.empty()) {
      joined.assign(l.from).append("→").append(l.to);
      owner_name = joined;
    }
    for (const PointDef& p : l.points) visit(PointWithOwnerRef{p, owner_id, owner_name, "run"});
  }
}

constexpr auto record_table(std::type_identity<Screen>) {
  namespace r = record;
  using R = Screen;
  return r::table<R>(
             "Screen", r::defaulted("schema", &R::schema), r::required("id", &R::id),
             r::required("title", &R::title), r::defaulted("subtitle", &R::subtitle),
             r::required("archetype", &R::archetype), r::defaulted("canvas", &R::canvas),
             r::defaulted("scope", &R::scope), r::defaulted("assumptions", &R::assumptions),
             r::defaulted("questions", &R::questions), r::defaulted("zones", &R::zones),
             r::defaulted("units", &R::units), r::defaulted("groups", &R::groups),
             r::defaulted("links", &R::links), r::defaulted("panels", &R::panels),
             r::optional("hero", &R::hero), r::optional("parent_screen_id", &R::parent_screen_id))
      .keep(&R::kept_keys);
}

}  // namespace quarn_core::screen
