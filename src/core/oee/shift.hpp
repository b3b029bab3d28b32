#pragma once
// A shift of the equipment-statistics configuration. Times are "HH:MM" local
// clock times; an end before the start means the shift ends the next day.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_core::oee {

struct ShiftDef {
  std::string id;
  std::string name;
  std::string start_time;
  std::string end_time;

  // Minutes after midnight (0..1439) of a trimmed "H:M" text whose parts are
  // unsigned decimal numbers (an optional "+", then digits, leading zeros
  // allowed); none for anything else.
  [[nodiscard]] static std::optional<std::uint32_t> parse_hhmm(std::string_view text);

  friend bool operator==(const ShiftDef&, const ShiftDef&) = default;
};

// Day shift "白班" 08:00-20:00, then night shift "夜班" 20:00-08:00.
[[nodiscard]] std::vector<ShiftDef> default_shifts();

}  // namespace quarn_core::oee
