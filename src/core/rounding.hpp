#pragma once
// Decimal rounding of figures shown to people: durations, ratios, averages.

namespace quarn_core {

// `v` rounded to `places` decimal places (0..15), halves away from zero, so
// 0.00005 gives 0.0001 at 4 places and -0.00005 gives -0.0001. NaN and the
// infinities come back unchanged, as does a value too large to scale.
[[nodiscard]] double round_places(double v, int places) noexcept;

}  // namespace quarn_core
