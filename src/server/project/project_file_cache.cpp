#include "server/project/project_file_cache.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "core/fs/file_identity.hpp"
#include "server/project/file_kinds.hpp"
#include "server/project/project_files.hpp"

namespace halvane::project {

namespace fs = std::filesystem;
using quarn_core::fs::FileIdentity;
using quarn_core::fs::identity_of;
using quarn_core::alarm::AlarmRule;
using quarn_core::history::HistoryGroup;
using quarn_core::oee::OeeProjectConfig;
using quarn_core::tag_table::TagDef;

namespace {

// What an answer was made from. The screens and tags.json count only where
// the loader read them: to build the default of a missing file, or (rules)
// to fill devices in.
struct Inputs {
  fs::path data_dir;
  std::optional<FileIdentity> file;
  // The file changed so shortly before it was read that a later write of
  // the same size could leave the same times (file times are as coarse as
  // the kernel's tick): read again until it is older.
  bool racy = false;
  bool uses_screens = false;
  std::uint64_t screens_version = 0;
  bool uses_tags = false;
  std::optional<FileIdentity> tags;
};

// `file` and `tags` are the identities read now.
bool still_holds(const Inputs& kept, const fs::path& data_dir,
                 const std::optional<FileIdentity>& file, std::uint64_t screens_version,
                 const std::optional<FileIdentity>& tags) {
  return !kept.racy && kept.data_dir == data_dir && kept.file == file &&
         (!kept.uses_screens || kept.screens_version == screens_version) &&
         (!kept.uses_tags || kept.tags == tags);
}

// The paths a cached answer checks, made once per data directory: a pass
// asks every file each time.
struct Paths {
  fs::path data_dir;
  fs::path file;
  fs::path tags;  // empty unless the file's default is built from tags.json
};

template <class T>
struct Entry {
  std::mutex mutex;
  std::optional<Paths> paths;
  std::optional<Inputs> inputs;
  ProjectFileCache::Shared<T> value = nullptr;
};

bool unresolved_devices(const std::vector<AlarmRule>& rules) {
  return std::any_of(rules.begin(), rules.end(),
                     [](const AlarmRule& r) { return r.device_unit_id && !r.device_screen_id; });
}

template <class T>
bool reads_screens(const T&) {
  return false;
}
bool reads_screens(const std::vector<AlarmRule>& rules) { return unresolved_devices(rules); }

// `default_from_tags`: the loader builds this file's default from tags.json.
std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool changed_within(const std::optional<FileIdentity>& file, std::chrono::nanoseconds window) {
  if (!file || window.count() <= 0) return false;
  return std::max(file->modified_ns, file->changed_ns) >= now_ns() - window.count();
}

template <class T>
ProjectFileCache::Shared<T> cached(Entry<T>& entry, const fs::path& data_dir,
                                   const detail::FileKind<T>& kind, bool default_from_tags,
                                   std::uint64_t screens_version, std::chrono::nanoseconds racy,
                                   std::atomic<std::uint64_t>& loads,
                                   quarn_core::Result<T> (*load)(const fs::path&)) {
  std::lock_guard lock(entry.mutex);
  if (!entry.paths || entry.paths->data_dir != data_dir)
    entry.paths = Paths{
        .data_dir = data_dir,
        .file = detail::file_path(data_dir, kind),
        .tags = default_from_tags ? detail::file_path(data_dir, detail::kTagsFile) : fs::path()};
  const Paths& paths = *entry.paths;
  std::optional<FileIdentity> file = identity_of(paths.file);
  std::optional<FileIdentity> tags;
  if (default_from_tags) tags = identity_of(paths.tags);
  if (entry.inputs && still_holds(*entry.inputs, data_dir, file, screens_version, tags))
    return entry.value;

  Inputs now{.data_dir = data_dir,
             .file = std::move(file),
             .racy = false,
             .uses_screens = false,
             .screens_version = screens_version,
             .uses_tags = false,
             .tags = std::move(tags)};
  loads.fetch_add(1, std::memory_order_relaxed);
  auto loaded = load(data_dir);
  now.uses_screens = !now.file || (loaded && reads_screens(*loaded));
  now.uses_tags = !now.file && default_from_tags;
  now.racy = changed_within(now.file, racy);
  // A default the loader saved gives the file a new identity: the next call
  // reads it once, which is what a hand-made file of that content would do.
  entry.inputs = std::move(now);
  if (loaded)
    entry.value = std::make_shared<const T>(std::move(*loaded));
  else
    entry.value = std::unexpected(std::move(loaded.error()));
  return entry.value;
}

// The saved records stand for the file at `written` alone: they used neither
// the screens nor tags.json, and the save's own stat is not racy (the write
// is the version it names).
template <class T>
void keep_saved(Entry<T>& entry, const fs::path& data_dir, const FileIdentity& written,
                std::shared_ptr<const T> records) {
  std::lock_guard lock(entry.mutex);
  if (reads_screens(*records)) {
    entry.inputs.reset();
    return;
  }
  entry.inputs = Inputs{.data_dir = data_dir,
                        .file = written,
                        .racy = false,
                        .uses_screens = false,
                        .screens_version = 0,
                        .uses_tags = false,
                        .tags = std::nullopt};
  entry.value = std::move(records);
}

}  // namespace

struct ProjectFileCache::Entries {
  Entry<std::vector<TagDef>> tags;
  Entry<std::vector<AlarmRule>> rules;
  Entry<std::vector<HistoryGroup>> groups;
  Entry<OeeProjectConfig> oee;
};

ProjectFileCache::ProjectFileCache(std::chrono::milliseconds racy_window)
    : entries_(std::make_unique<Entries>()), racy_window_(racy_window) {}
ProjectFileCache::~ProjectFileCache() = default;

ProjectFileCache::Shared<std::vector<TagDef>> ProjectFileCache::tags(const fs::path& data_dir,
                                                                     std::uint64_t screens_version) {
  return cached(entries_->tags, data_dir, detail::kTagsFile, false, screens_version, racy_window_, loads_,
                &load_tags);
}

ProjectFileCache::Shared<std::vector<AlarmRule>> ProjectFileCache::alarm_rules(
    const fs::path& data_dir, std::uint64_t screens_version) {
  return cached(entries_->rules, data_dir, detail::kAlarmsFile, true, screens_version, racy_window_, loads_,
                &load_alarm_rules);
}

ProjectFileCache::Shared<std::vector<HistoryGroup>> ProjectFileCache::history_groups(
    const fs::path& data_dir, std::uint64_t screens_version) {
  return cached(entries_->groups, data_dir, detail::kHistoryFile, true, screens_version, racy_window_, loads_,
                &load_history_config);
}

ProjectFileCache::Shared<OeeProjectConfig> ProjectFileCache::oee_config(
    const fs::path& data_dir, std::uint64_t screens_version) {
  return cached(entries_->oee, data_dir, detail::kOeeFile, false, screens_version, racy_window_, loads_,
                &load_oee_config);
}

void ProjectFileCache::take_saved(const fs::path& data_dir, const FileIdentity& written,
                                  std::shared_ptr<const std::vector<TagDef>> tags) {
  keep_saved(entries_->tags, data_dir, written, std::move(tags));
}

void ProjectFileCache::take_saved(const fs::path& data_dir, const FileIdentity& written,
                                  std::shared_ptr<const std::vector<AlarmRule>> rules) {
  keep_saved(entries_->rules, data_dir, written, std::move(rules));
}

void ProjectFileCache::take_saved(const fs::path& data_dir, const FileIdentity& written,
                                  std::shared_ptr<const std::vector<HistoryGroup>> groups) {
  keep_saved(entries_->groups, data_dir, written, std::move(groups));
}

void ProjectFileCache::take_saved(const fs::path& data_dir, const FileIdentity& written,
                                  std::shared_ptr<const OeeProjectConfig> config) {
  keep_saved(entries_->oee, data_dir, written, std::move(config));
}

}  // namespace halvane::project
