#pragma once
// The project as a set of files: what a package carries under "project/",
// what a backup or an export reads from the data directory, and its checked,
// reduced form whose counts manifests and previews show.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/file_identity.hpp"
#include "collect/realtime/collect_config.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "server/backup/manifest_parts.hpp"

namespace halvane::backup {

// Relative path ("tags.json", "screens/<id>/screen.json") to the bytes as
// stored, in byte order of the path. Absent files have no entry.
using ProjectFiles = std::map<std::string, std::string, std::less<>>;

// What validation keeps of a set: identifiers and names, not the records.
struct ValidatedProject {
  std::map<std::string, std::string, std::less<>> screens;         // id → title
  std::set<std::string, std::less<>> tags;                         // names, once each
  std::map<std::string, std::string, std::less<>> alarm_rules;     // id → name of the last
  std::map<std::string, std::string, std::less<>> history_groups;  // id → name of the last
  std::set<std::string, std::less<>> equipments;                   // ids, once each
  std::vector<std::string> shifts;                                 // names in file order, repeats kept
  std::optional<quarn_collect::realtime::CollectConfig> collect;   // normalised

  friend bool operator==(const ValidatedProject&, const ValidatedProject&) = default;
};

// What tells one version of a file from another: a file replaced through a
// rename has a new inode, one written in place a new size or time, and the
// change time moves even when the times are set back by hand.
// A file's version as the project caches tell them apart.
using FileVersion = quarn_core::fs::FileIdentity;

// The version of the regular file at the path (links followed); none when
// no regular file is there.
[[nodiscard]] std::optional<FileVersion> regular_file_version(const std::filesystem::path& path);

// One file of the set on disk: its key, where it is and the version seen.
struct ListedFile {
  std::string key;
  std::string path;  // the file's path in its native form
  FileVersion version;
};

// The files read_project_files reads, in key order, without reading them.
// Fails with "读取画面目录失败：{}" or the system error, as that does.
[[nodiscard]] quarn_core::Result<std::vector<ListedFile>> list_project_files(
    const std::filesystem::path& data_dir);

// The bytes of one listed file; fails with "读取 {} 失败" over the system error.
[[nodiscard]] quarn_core::Result<std::string> read_listed_file(const ListedFile& file);

// The five top-level files of `<data_dir>/project` that are regular files
// (links to one count), then `screens/<name>/screen.json` of every real
// folder with a safe name. No `project` folder is an empty set. Fails with
// "读取 {} 失败" or "读取画面目录失败：{}" over the system error, or with the
// system error itself when a listing entry or its type cannot be read.
[[nodiscard]] quarn_core::Result<ProjectFiles> read_project_files(
    const std::filesystem::path& data_dir);

// Decodes every file in key order ("alarms.json", "collect.json",
// "history.json", "oee.json", the screens, "tags.json"); screens must carry
// their folder's id and pass the screen validation. `strict`: the first
// failure is the error and `problems` is left alone. Lenient: every failure
// is appended to `problems`, its part stays empty, and the call succeeds.
[[nodiscard]] quarn_core::Result<ValidatedProject> validate_project_files(
    const ProjectFiles& files, bool strict, std::vector<std::string>& problems);

// What one file of a set adds to its validated form (the key decides how it
// is decoded), or why it adds nothing. Depends on the key and the bytes only.
[[nodiscard]] quarn_core::Result<ValidatedProject> validate_project_file(std::string_view key,
                                                                         std::string_view bytes);

// Adds the part of one file to `out`, as validate_project_files does in key
// order: of one identifier the first file's entry stays.
void add_validated_part(ValidatedProject& out, ValidatedProject part);

// Adds the counts of one file's part to `out`: the counts of the merged set
// add up from its parts, since each kind of record comes from one file and a
// screen's id is its folder's name.
void add_part_counts(ProjectSummary& out, const ValidatedProject& part);

// The six counts of a validated set.
[[nodiscard]] ProjectSummary project_summary(const ValidatedProject& project);

// The counts as a JSON object (keys in byte order), for replies.
[[nodiscard]] quarn_core::json::Value summary_value(const ProjectSummary& summary);

}  // namespace halvane::backup
