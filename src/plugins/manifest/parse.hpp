#pragma once
// Reading a `plugin.json` text into a manifest: our own form first, the
// tessaly form only when ours refuses the text, and one message for people
// when neither reads.

#include <string_view>

#include "core/error.hpp"
#include "plugins/manifest/foreign.hpp"
#include "plugins/manifest/manifest.hpp"

namespace quarn_plugins::manifest {

// The manifest, with `compat` set exactly when it came from the foreign form;
// else an invalid_input error whose message names the own form's problem and
// its place. Touches no file and keeps no state.
[[nodiscard]] quarn_core::Result<Manifest> parse_manifest(std::string_view text);

// The foreign form onto ours: blank descriptions and versions filled in, the
// tool names and page tool kept in `compat`, a note for each thing dropped.
[[nodiscard]] Manifest from_foreign(TsManifest foreign);

}  // namespace quarn_plugins::manifest
