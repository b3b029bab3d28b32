#pragma once
// The geometry report of a computed layout: cards outside the stage or
// overlapping are errors, cards too small to read are warnings.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/record/fields.hpp"

namespace quarn_design::layout {

struct GeometryCheck {
  bool ok = true;  // no errors
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;

  friend bool operator==(const GeometryCheck&, const GeometryCheck&) = default;
};

// No key is ever left out; empty lists are written as [].
constexpr auto record_table(std::type_identity<GeometryCheck>) {
  namespace r = quarn_core::record;
  using R = GeometryCheck;
  return r::table<R>("GeometryCheck", r::required("ok", &R::ok),
                     r::required("node_count", &R::node_count),
                     r::required("edge_count", &R::edge_count), r::required("errors", &R::errors),
                     r::required("warnings", &R::warnings));
}

}  // namespace quarn_design::layout
