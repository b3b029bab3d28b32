#pragma once
// The changes of the equipment-statistics configuration (project/oee.json):
// the save of the whole configuration and the seeding of equipment from the
// screens. Each holds the project lock from its first read to its save; the
// recording reloads the file at its next pass.

#include <cstddef>
#include <cstdint>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/oee/config.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::changes {

using quarn_core::oee::OeeProjectConfig;

inline constexpr std::size_t kShiftTextChars = 40;
inline constexpr std::size_t kDeviceNameChars = 80;

// Shift ids and names trimmed and cut to 40 characters, their times trimmed;
// equipment ids trimmed and the entry's id rebuilt from them, the device name
// trimmed and cut to 80 characters, blank tags made absent. Order and
// everything else as received.
[[nodiscard]] OeeProjectConfig normalize_oee_config(OeeProjectConfig config);

// Normalised and checked (against the tag table's names; a table that does
// not read skips the tag check; the problems are a refusal), then saved; the
// configuration as saved. The saver keeps a file that no longer decodes as a
// `.bad-` copy first.
[[nodiscard]] quarn_core::Async<quarn_core::Result<OeeProjectConfig>> save_oee_config(
    const AppState& state, OeeProjectConfig config);

struct SeededEquipment {
  std::uint64_t added = 0;
  std::uint64_t total = 0;
};

// Appends an entry for every screen unit not yet configured; the file is
// written only when there is one.
[[nodiscard]] quarn_core::Async<quarn_core::Result<SeededEquipment>> seed_oee_equipment(
    const AppState& state);

}  // namespace halvane::changes
