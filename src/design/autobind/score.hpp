#pragma once
// The two scorers of auto-binding: how well one candidate tag fits one point,
// and whether it is the run-status signal of one unit. Both are pure.

#include <optional>

#include "design/autobind/candidate.hpp"
#include "design/autobind/records.hpp"

namespace quarn_design::autobind {

// The candidate's score for the point, or none when its unclamped score is
// below 35. The reasons come in the order the rules fired.
[[nodiscard]] std::optional<CandidateScore> score_point_candidate(const PointContext& point,
                                                                  const BindCandidate& candidate);

// The candidate as the unit's status signal, or none when it is no status
// signal, contradicts the unit's number, or scores 64 or less.
[[nodiscard]] std::optional<StatusScore> score_status_candidate(const UnitContext& unit,
                                                                const BindCandidate& candidate);

}  // namespace quarn_design::autobind
