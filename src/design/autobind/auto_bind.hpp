#pragma once
// Auto-binding of a whole screen: which tag each point and each unit's status
// should show, and writing such a report into a copy of the screen. Pure: no
// lock, no failure.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "core/screen/screen.hpp"
#include "design/autobind/candidate.hpp"
#include "design/autobind/records.hpp"

namespace quarn_design::autobind {

// Scores every candidate against every point not yet bound (every point when
// `overwrite`) and every unit. `min_score` is held to 40..95. A point is
// matched only with a margin of 10 over the next candidate and a tag no
// earlier point took or already holds.
[[nodiscard]] AutoBindReport auto_bind_screen(const quarn_core::screen::Screen& screen,
                                              std::span<const BindCandidate> candidates,
                                              std::uint32_t min_score, bool overwrite);

// The screen with the report's matched and status tags written in, and the
// number of fields that changed: an equal tag is no change, so applying the
// same report again gives 0.
[[nodiscard]] std::pair<quarn_core::screen::Screen, std::size_t> apply_auto_bind(
    const quarn_core::screen::Screen& screen, const AutoBindReport& report);

}  // namespace quarn_design::autobind
