#pragma once
// Small screens and sample sets for the snapshot builder tests.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collect/ulto/sample.hpp"
#include "core/screen/screen.hpp"

namespace snapshot_test {

using quarn_collect::ulto::UltoSample;
using quarn_collect::ulto::UltoSamples;
using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;

inline quarn_core::screen::Unit unit(std::string id,
                                     std::vector<quarn_core::screen::PointDef> points,
                                     std::string status = "run") {
  quarn_core::screen::Unit u;
  u.id = std::move(id);
  u.name = "反应釜";
  u.status = std::move(status);
  u.points = std::move(points);
  return u;
}

// A screen "line" of these units and links.
inline quarn_core::screen::Screen screen_of(std::vector<quarn_core::screen::Unit> units,
                                            std::vector<quarn_core::screen::Link> links = {}) {
  quarn_core::screen::Screen s;
  s.id = "line";
  s.units = std::move(units);
  s.links = std::move(links);
  return s;
}

inline UltoSample sample(std::string tag, std::optional<PointValue> v,
                         PointQuality q = PointQuality::good, std::string time = "07:59:58") {
  return {.tag = std::move(tag), .time = std::move(time), .value = std::move(v), .quality = q};
}

// Samples by tag; a later sample of the same tag wins.
inline UltoSamples samples(std::vector<UltoSample> list) {
  UltoSamples out;
  for (auto& s : list) out.insert_or_assign(s.tag, s);
  return out;
}

}  // namespace snapshot_test
