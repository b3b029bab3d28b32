#pragma once
// The four project files beside the screens: project/tags.json, alarms.json,
// history.json and oee.json. A loader reads an existing file (sorted by its
// key, never rewritten) or, when there is none, generates the default from the
// screens and tags and saves it only when it is not empty and no file of that
// name appeared meanwhile. A broken file is an error and is never replaced by
// a default. No lock; the savers hand what they wrote to a cache.

#include <filesystem>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/oee/config.hpp"
#include "server/project/records.hpp"

namespace halvane::project {

using quarn_core::oee::OeeProjectConfig;

class ProjectFileCache;

// Sorted by name.
[[nodiscard]] quarn_core::Result<std::vector<TagDef>> load_tags(
    const std::filesystem::path& data_dir);
// Sorted by id; rules naming a device unit but no screen get the screen filled
// in from the screens, in the result only.
[[nodiscard]] quarn_core::Result<std::vector<AlarmRule>> load_alarm_rules(
    const std::filesystem::path& data_dir);
// Sorted by id.
[[nodiscard]] quarn_core::Result<std::vector<HistoryGroup>> load_history_config(
    const std::filesystem::path& data_dir);
// As stored; the equipment keeps its order.
[[nodiscard]] quarn_core::Result<OeeProjectConfig> load_oee_config(
    const std::filesystem::path& data_dir);

// The savers write a sorted copy (the OEE configuration as given) with one
// line feed, replacing the file atomically. They check nothing of the records
// themselves. A file in place that does not decode is first kept as a `.bad-`
// copy named by `clock`; a record holding a float that would not read back is
// refused with the file's encode message before anything is written.
// After the write the sorted copy and the file's new identity go to `cache`,
// which answers them without reading the file back until it changes.
[[nodiscard]] quarn_core::Status save_tags(
    const std::filesystem::path& data_dir, const std::vector<TagDef>& tags,
    ProjectFileCache& cache, const quarn_core::Clock& clock = quarn_core::system_clock());
[[nodiscard]] quarn_core::Status save_alarm_rules(
    const std::filesystem::path& data_dir, const std::vector<AlarmRule>& rules,
    ProjectFileCache& cache, const quarn_core::Clock& clock = quarn_core::system_clock());
[[nodiscard]] quarn_core::Status save_history_config(
    const std::filesystem::path& data_dir, const std::vector<HistoryGroup>& groups,
    ProjectFileCache& cache, const quarn_core::Clock& clock = quarn_core::system_clock());
[[nodiscard]] quarn_core::Status save_oee_config(
    const std::filesystem::path& data_dir, const OeeProjectConfig& config,
    ProjectFileCache& cache, const quarn_core::Clock& clock = quarn_core::system_clock());

}  // namespace halvane::project
