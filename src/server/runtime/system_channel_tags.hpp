#pragma once
// The runtime's system tags (date, time, shift, and per channel its health):
// each one a read-only tag-table row of kind system and its current value.

#include <string>
#include <vector>

#include "core/screen/point_value.hpp"
#include "core/tag_table/live_value.hpp"
#include "core/tag_table/tag_def.hpp"

namespace halvane::runtime {

// What one collection tick builds: the definitions in the order added, their
// values by name, and the tick's update time that every value carries.
struct SystemTagTarget {
  std::vector<quarn_core::tag_table::TagDef> tags;
  quarn_core::tag_table::LiveValues values;
  std::string updated_at;  // local "%H:%M:%S"
};

// Appends the system tag `name` and puts its value, of good quality, under
// the name (an earlier value of that name is replaced). Only a float tag
// carries decimals.
void system_channel_tags(SystemTagTarget& target, std::string name, std::string desc,
                         quarn_core::tag_table::DataType data_type, std::string unit,
                         quarn_core::screen::PointValue value);

}  // namespace halvane::runtime
