#pragma once
// A screen's points together with the unit or link that owns them.

#include <string>
#include <string_view>

#include "core/screen/point_def.hpp"

namespace quarn_core::screen {

// One entry of a screen's point list, owning copies of what it holds.
struct PointWithOwner {
  PointDef point;            // with the keys it kept when read
  std::string owner_id;      // the unit's id, or "link_<i>" for the i-th link (from 0)
  std::string owner_name;    // the unit's name, or the link's label, else from "→" to
  std::string owner_status;  // the unit's stored status; "run" for link points

  friend bool operator==(const PointWithOwner&, const PointWithOwner&) = default;
};

// The same entry as the point-list visit hands it over: a view into the screen
// (and into the visit's own buffers for a link's id and name), valid only for
// the duration of the call.
struct PointWithOwnerRef {
  const PointDef& point;
  std::string_view owner_id;
  std::string_view owner_name;
  std::string_view owner_status;

  [[nodiscard]] PointWithOwner to_owned() const {
    return {point, std::string(owner_id), std::string(owner_name), std::string(owner_status)};
  }
};

}  // namespace quarn_core::screen
