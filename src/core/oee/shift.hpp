#pragma once
// A shift of the equipment-statistics configuration. Times are "HH:MM" local
// clock times; an end before the start means the shift ends the next day.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/record/fields.hpp"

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

// All four texts are required; the reader takes any text, the "HH:MM" form
// being the save check's.
constexpr auto record_table(std::type_identity<ShiftDef>) {
  namespace r = record;
  using R = ShiftDef;
  return r::table<R>("ShiftDef", r::required("id", &R::id), r::required("name", &R::name),
                     r::required("start_time", &R::start_time),
                     r::required("end_time", &R::end_time));
}

// Day shift "白班" 08:00-20:00, then night shift "夜班" 20:00-08:00.
[[nodiscard]] std::vector<ShiftDef> default_shifts();

}  // namespace quarn_core::oee
