#pragma once
// Reading a `plugin.json` text into a manifest: our own form first, the
// tessaly form only when ours refuses the text, and one message for people
// when neither reads.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "plugins/manifest/foreign.hpp"
#include "plugins/manifest/manifest.hpp"

namespace quarn_plugins::manifest {

// The manifest, with `compat` set exactly when it came from the foreign form;
// else an invalid_input error whose message names the own form's problem and
// its place. Touches no file and keeps no state.
[[nodiscard]] quarn_core::Result<Manifest> parse_manifest(std::string_view text);

// The cap on a plugin.json read. A hand-written manifest takes a few KiB; a
// MiB leaves room for long texts and hundreds of tools and presets, while a
// folder someone else filled (a development folder, an unpacked package)
// costs at most that much memory per manifest read.
inline constexpr std::uint64_t kMaxManifestBytes = 1'048'576;

// The text of a plugin.json for parse_manifest, through the core's capped
// reader of regular files: a FIFO or device is refused without waiting, a file
// above kMaxManifestBytes without being loaded. Blocks: not on a loop.
[[nodiscard]] quarn_core::Result<std::string> read_manifest_text(const std::filesystem::path& file);

// The foreign form onto ours: blank descriptions and versions filled in, the
// tool names and page tool kept in `compat`, a note for each thing dropped.
[[nodiscard]] Manifest from_foreign(TsManifest foreign);

}  // namespace quarn_plugins::manifest
