#pragma once
// The record types the project store reads and writes, under the short names
// its interfaces use.

#include "core/alarm/rule.hpp"
#include "core/history/group.hpp"
#include "core/oee/equipment.hpp"
#include "core/screen/screen.hpp"
#include "core/tag_table/tag_def.hpp"

namespace halvane::project {

using quarn_core::alarm::AlarmRule;
using quarn_core::history::HistoryGroup;
using quarn_core::oee::EquipmentOeeConfig;
using quarn_core::screen::Screen;
using quarn_core::tag_table::TagDef;

}  // namespace halvane::project
