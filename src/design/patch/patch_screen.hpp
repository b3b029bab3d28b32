#pragma once
// Partial edits of a screen, as the assistant tools and change plans send
// them: a list of ops such as {"op":"upsert_unit","unit":{...}} applied in
// order to the screen's JSON value, which is then read back and validated.

#include <span>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/screen/screen.hpp"

namespace quarn_design::patch {

// The screen with every op applied, or the first failure as one
// invalid_input message ("ops[1] zones 必须是数组"); `screen` is never changed. The ops are
// "set_meta", "set_zones", "set_panels", "upsert_unit", "remove_unit",
// "upsert_link", "remove_link", "upsert_group", "remove_group" and
// "bind_tags". One value round trip per call, whatever the number of ops.
[[nodiscard]] quarn_core::Result<quarn_core::screen::Screen> patch_screen(
    const quarn_core::screen::Screen& screen, std::span<const quarn_core::json::Value> ops);

}  // namespace quarn_design::patch
