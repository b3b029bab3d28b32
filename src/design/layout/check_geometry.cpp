#include "design/layout/check_geometry.hpp"

#include <cstddef>
#include <string>

#include "core/json/number_format.hpp"

namespace quarn_design::layout {

namespace {

// One pixel of tolerance at the right and bottom border.
constexpr double kBoundW = kStageWidth + 1.0;
constexpr double kBoundH = kStageHeight + 1.0;
// Below this a card's texts no longer fit.
constexpr double kMinCardW = 120.0;
constexpr double kMinCardH = 58.0;
// Neighbours drawn edge to edge may share this much after rounding.
constexpr double kOverlapSlack = 1.5;

bool overlaps(const Rect& a, const Rect& b) noexcept {
  return b.x + kOverlapSlack < a.x + a.w && a.x + kOverlapSlack < b.x + b.w &&
         b.y + kOverlapSlack < a.y + a.h && a.y + kOverlapSlack < b.y + b.h;
}

}  // namespace

GeometryCheck check_geometry(const ScreenLayout& layout) {
  namespace qj = quarn_core::json;
  GeometryCheck out;
  const auto& nodes = layout.nodes;
  for (const LayoutNode& n : nodes) {
    const Rect& r = n.rect;
    if (r.x < 0 || r.y < 0 || r.x + r.w > kBoundW || r.y + r.h > kBoundH)
      out.errors.push_back("设备 " + n.id + " 越出主绘图区边界：" + debug_text(r));
    if (r.w < kMinCardW || r.h < kMinCardH) {
      std::string m = "设备 " + n.id + " 卡片偏小（";
      qj::append_plain_double(m, r.w);
      m += 'x';
      qj::append_plain_double(m, r.h);
      m += "），建议按功能分区拆图";
      out.warnings.push_back(std::move(m));
    }
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (std::size_t j = i + 1; j < nodes.size(); ++j) {
      if (overlaps(nodes[i].rect, nodes[j].rect))
        out.errors.push_back("设备 " + nodes[i].id + " 与 " + nodes[j].id + " 发生几何重叠");
    }
  }
  out.node_count = nodes.size();
  out.edge_count = layout.edges.size();
  out.ok = out.errors.empty();
  return out;
}

}  // namespace quarn_design::layout
