#pragma once
// The model settings file agent-model.json in the data directory. Every reader
// loads it afresh; writers are serialised by their callers. All calls block
// (file work): endpoints run them on the blocking pool.

#include <filesystem>
#include <optional>

#include "agent/model/model.hpp"
#include "core/error.hpp"
#include "core/fs/write_file_atomic.hpp"

namespace quarn_agent::store {

[[nodiscard]] std::filesystem::path model_config_path(const std::filesystem::path& data_dir);

// The settings, or none when the file is missing, not UTF-8, not exactly one
// settings value (a repeated key or trailing text included), or names neither
// a base URL nor a model id. A damaged file means "not configured"; nothing
// is logged, since the file holds the key.
[[nodiscard]] std::optional<model::AgentModelConfig> load_model_config(
    const std::filesystem::path& data_dir);

// Writes the settings (pretty, no final line feed) through the atomic writer
// with mode 0600 from the first byte on, creating the data directory first.
// A failure names only a path, never the settings.
[[nodiscard]] quarn_core::Status save_model_config(const std::filesystem::path& data_dir,
                                                   const model::AgentModelConfig& config);
// The same with the writer's sync calls given (tests make them fail).
[[nodiscard]] quarn_core::Status save_model_config(const std::filesystem::path& data_dir,
                                                   const model::AgentModelConfig& config,
                                                   const quarn_core::fs::SyncCalls& sync);

// Removes the file; a missing file is success.
[[nodiscard]] quarn_core::Status clear_model_config(const std::filesystem::path& data_dir);

// The view of what load_model_config gave (loads nothing itself).
[[nodiscard]] model::ModelView view_model_config(
    const std::optional<model::AgentModelConfig>& config);

}  // namespace quarn_agent::store
