#pragma once
// Edge routing: the screen's links as orthogonal polylines between the boxes
// a placer fixed, return-type links on lanes below the drawing, and links to
// or from outside the screen ("@" ends) as boundary badges with a stub.

#include <span>
#include <string_view>
#include <vector>

#include "core/record/types.hpp"
#include "core/screen/link.hpp"
#include "design/layout/anchors.hpp"
#include "design/layout/screen_layout.hpp"

namespace quarn_design::layout {

struct RoutedEdges {
  std::vector<LayoutEdge> edges;
  std::vector<LayoutTerminal> terminals;

  friend bool operator==(const RoutedEdges&, const RoutedEdges&) = default;
};

// Whether a link of this kind runs on a lane below the drawing (return,
// recycle and bypass lines) rather than between the boxes.
[[nodiscard]] bool runs_below(std::string_view kind);

// Links in order; link i's edge is "e_<i>", counted over every link, so a
// link that cannot be drawn (an end without a box) leaves a gap. Ends go
// through `aliases` before their boxes are looked up, while the edge keeps
// the link's own ends.
[[nodiscard]] RoutedEdges route_edges(std::span<const quarn_core::screen::Link> links,
                                      const AnchorMap& anchors, const AliasMap& aliases);

// Whether a segment of the polyline runs through the inner area of a box not
// named in `excluded`: each segment's bounding rectangle against the box
// shrunk by 1 px on every side, all tests strict. Running along a side or
// touching a corner is no hit.
[[nodiscard]] bool path_hits_box(std::span<const quarn_core::record::Pair> polyline,
                                 const AnchorMap& anchors,
                                 std::span<const std::string_view> excluded);

}  // namespace quarn_design::layout
