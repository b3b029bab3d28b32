#pragma once
// The tag names one single-gateway read asks for: what the screens show, and
// every io tag that an enabled rule, history group or equipment needs, also
// through the formulas of calculated tags.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/oee/config.hpp"
#include "core/screen/screen.hpp"
#include "core/tag_table/tag_def.hpp"
#include "server/runtime/calc_tags.hpp"
#include "server/runtime/tick_recorder.hpp"

namespace halvane::runtime {

// Ascending, without repeats. Names are trimmed; calculated tags are never
// read themselves, only the io tags their formulas use, at any depth. A
// formula that does not parse adds nothing. Each configuration adds
// nothing while null.
[[nodiscard]] std::vector<std::string> legacy_read_set(
    std::span<const quarn_core::screen::Screen> screens, std::span<const TagDef> tags,
    const CalcNames& calc_names, const AlarmRules* rules, const HistoryGroups* groups,
    const quarn_core::oee::OeeProjectConfig* oee);

}  // namespace halvane::runtime
