#pragma once
// The impact check and the delete of one screen, shared by the screen
// endpoints and the change-plan action that deletes a screen. Neither takes
// the project lock: the delete's caller holds it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "server/app_state.hpp"
#include "server/mcp_plan/delete_check.hpp"

namespace halvane::mcp_plan {

// Nothing when the id names no screen. Fails when the screen or the list of
// all screens cannot be loaded; rules and equipment that cannot be loaded
// count as none. Loading them may seed project/alarms.json and oee.json.
[[nodiscard]] quarn_core::Result<std::optional<DeleteCheck>> screen_delete_impact(
    const std::filesystem::path& data_dir, std::string_view id);

// Writes a backup package of the project and returns its path.
using MakeBackup =
    std::function<quarn_core::Result<std::filesystem::path>(const std::filesystem::path& data_dir)>;

// Backs the project up (a failed backup is logged and the delete goes on),
// removes the screen's folder, keeps project/screens/.seeded in place and,
// with `cleanup_related`, drops the rules and equipment that name the screen
// and clears the links other screens hold to it. A failure after the folder
// is gone is still returned: the backup is the way back.
[[nodiscard]] quarn_core::Result<ScreenDeleteResult> delete_screen_with_backup(
    const AppState& state, std::string_view id, bool cleanup_related,
    const MakeBackup& make_backup);

}  // namespace halvane::mcp_plan
