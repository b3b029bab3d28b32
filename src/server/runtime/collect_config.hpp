#pragma once
// The collection settings file `project/collect.json`: read once at start-up,
// written whole whenever new settings are applied.

#include <filesystem>
#include <string>
#include <string_view>

#include "collect/realtime/collect_config.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"

namespace halvane::runtime {

using quarn_collect::realtime::CollectConfig;

// <data_dir>/project/collect.json
[[nodiscard]] std::filesystem::path collect_config_path(const std::filesystem::path& data_dir);

// The settings a file holds: read, decoded and normalised. Fails at the
// first of the three that does not succeed.
[[nodiscard]] quarn_core::Result<CollectConfig> read_collect_config(
    const std::filesystem::path& file);

// The settings in force at start-up. No regular file there gives the defaults
// silently; a file that cannot be used gives the defaults with a warning and
// is left as it is. Never fails.
[[nodiscard]] CollectConfig load_collect_config(const std::filesystem::path& data_dir);

// The file form of `settings`, which have passed `normalized`: pretty JSON
// and one line feed.
[[nodiscard]] std::string collect_config_text(const CollectConfig& settings);

// Whether `bytes` read, decode and normalise as settings, as a file in place
// must for read_collect_config.
[[nodiscard]] bool collect_config_text_loads(std::string_view bytes);

// Writes `settings`, which have passed `normalized`, as the pretty file form.
// A file in place that would not load is kept first as a `.bad-` copy (time
// stamp from `clock`), so that settings the user wrote are never replaced
// unseen; when that copy cannot be made nothing is written.
[[nodiscard]] quarn_core::Status save_collect_config(
    const std::filesystem::path& data_dir, const CollectConfig& settings,
    const quarn_core::Clock& clock = quarn_core::system_clock());

}  // namespace halvane::runtime
