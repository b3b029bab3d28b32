#pragma once
// The ties between a screen's units: process links and unit groups.

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json/value.hpp"
#include "core/record/fields.hpp"
#include "core/screen/defaults.hpp"
#include "core/screen/point_def.hpp"

namespace quarn_core::screen {

// A connection between two units (or a unit and a boundary terminal "@…").
// It has no id of its own: edits match it by from, to and kind.
struct Link {
  std::string from;
  std::string to;
  std::string medium = default_medium();
  std::string kind = default_link_kind();
  std::string label;
  std::optional<double> voltage_kv;
  std::optional<std::string> direction;  // "" is present
  std::vector<PointDef> points;
  record::KeptKeys kept_keys;

  friend bool operator==(const Link&, const Link&) = default;
};

constexpr auto record_table(std::type_identity<Link>) {
  namespace r = record;
  using R = Link;
  return r::table<R>("Link", r::required("from", &R::from), r::required("to", &R::to),
                     r::defaulted("medium", &R::medium),
                     r::defaulted("kind", &R::kind),
                     r::defaulted("label", &R::label),
                     r::optional("voltage_kv", &R::voltage_kv),
                     r::optional("direction", &R::direction), r::defaulted("points", &R::points))
      .keep(&R::kept_keys);
}

// A named set of units that belong together (duty and standby pumps, a train).
struct Group {
  std::string id;
  std::string kind;
  std::vector<std::string> members;  // unit ids, in order
  std::optional<std::string> note;   // "" is present

  record::KeptKeys kept_keys;

  friend bool operator==(const Group&, const Group&) = default;
};

constexpr auto record_table(std::type_identity<Group>) {
  namespace r = record;
  using R = Group;
  return r::table<R>("Group", r::required("id", &R::id), r::required("kind", &R::kind),
                     r::defaulted("members", &R::members), r::optional("note", &R::note))
      .keep(&R::kept_keys);
}

}  // namespace quarn_core::screen
