#pragma once
// What the auto-binding scorers compare: one candidate tag, and what is known
// of the point or unit it might be bound to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_design::autobind {

// One candidate tag, built by the callers from the tag table or the gateway's
// point list.
struct BindCandidate {
  std::string tag;  // written into a point's tag or a unit's status_tag
  std::string desc;
  std::string group;
  std::string unit;       // empty when the tag has none (gateway points)
  std::string data_type;  // float, int, bool, string
  std::string source;     // where it came from; carried along, never scored

  friend bool operator==(const BindCandidate&, const BindCandidate&) = default;
};

// A point and its owner, as views valid for the scoring call.
struct PointContext {
  std::string_view id;
  std::string_view label;
  std::string_view unit;
  std::string_view owner_id;
  std::string_view owner_name;
  std::optional<std::string_view> owner_code;  // the owning unit's code; none for link points
};

// A unit, for its run-status tag.
struct UnitContext {
  std::string_view id;
  std::string_view name;
  std::optional<std::string_view> code;
};

// A candidate that passed the status scorer.
struct StatusScore {
  std::string tag;
  std::uint32_t score = 0;  // 65..100
  std::vector<std::string> reasons;

  friend bool operator==(const StatusScore&, const StatusScore&) = default;
};

}  // namespace quarn_design::autobind
