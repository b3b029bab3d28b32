#pragma once
// The drawing colour of anything electrical: by voltage band when a voltage
// is given, else the catalogue colour of the medium.

#include <optional>
#include <string>
#include <string_view>

namespace quarn_design::layout {

// Bands, upper bounds inclusive: <= 0.01 kV (direct current, auxiliary; zero
// and negative included), <= 1.5, <= 20, <= 66, above. NaN fails every bound
// and lands in the top band. Without a voltage the medium decides, exactly as
// spelt ("Water" is no medium and gets the default).
[[nodiscard]] std::string voltage_level_color(std::optional<double> kv, std::string_view medium);

}  // namespace quarn_design::layout
