/*
 * Reads and writes the tags, alarm, history and OEE files along two shared paths. A loader gives
 * load_or_seed its file kind, a function that builds the default and, for alarms, a step that
 * completes the rules it read. A saver passes a copy of its records to save_file, which hands that
 * copy on to the cache. The defaults build on each other: alarm rules and history groups start
 * from the tags, while tags, alarm rules and OEE equipment start from the screens. So loading one
 * file can also generate tags.json.
 */
#include "server/project/project_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "alarm/engine/rule_seeding.hpp"
#include "history/history_store/default_groups.hpp"
#include "history/oee_store/equipment_seeding.hpp"
#include "server/logging/init.hpp"
#include "server/os/os_error.hpp"
#include "server/project/file_kinds.hpp"
#include "server/project/load_or_seed.hpp"
#include "server/project/project_file_cache.hpp"
#include "server/project/screens.hpp"
#include "core/fs/file_identity.hpp"
#include "core/fs/unreadable_copy.hpp"
#include "server/logging/warn_sink.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "server/text/path_text.hpp"
#include "tags/refs/missing_tags.hpp"

namespace halvane::project {

namespace fs = std::filesystem;
using detail::FileKind;
using detail::with_path;

namespace {

// A source of a default that cannot be loaded counts as empty.
std::vector<Screen> screens_or_none(const fs::path& data_dir) {
  auto screens = load_all_screens(data_dir);
  return screens ? std::move(*screens) : std::vector<Screen>{};
}

// Goes through the full loader, so with no tags.json the tags are first generated from the
// screens. A tags.json that does not load gives an empty list, and the caller's default is then
// built without tags.
std::vector<TagDef> tags_or_none(const fs::path& data_dir) {
  auto tags = load_tags(data_dir);
  return tags ? std::move(*tags) : std::vector<TagDef>{};
}

// Takes the records by value because they are sorted in place and then moved into the cache; T
// also picks the take_saved overload. When the stat after the write fails, the save still succeeds
// and the cache is merely not told.
template <class T>
quarn_core::Status save_file(const fs::path& data_dir, const FileKind<T>& kind, T records,
                             ProjectFileCache& cache, const quarn_core::Clock& clock) {
  const fs::path path = detail::file_path(data_dir, kind);
  const fs::path dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os::error(with_path(kind.folder, dir), ec.value()));

  kind.sort(records);
  // Encoding comes before the old file is touched, so a refused record leaves that file as it was
  // and makes no copy of it.
  auto text = kind.document(records);
  if (!text) return std::unexpected(std::move(text.error()).context(std::string(kind.encode)));
  text->push_back('\n');

  const std::string save_failed = with_path(kind.save, path);
  // What the user wrote into a file that no longer loads is kept, not lost.
  if (detail::regular_file_at(path)) {
    // A file that cannot be read is treated like one that does not decode.
    auto old = os::read_file(path);
    if (!old || !detail::file_text_loads(*old, kind)) {
      auto copy = quarn_core::fs::keep_unreadable_copy(path, clock, "halvane::project",
                                                         logging::warn_sink());
      // Without the copy the save stops here, since the write below would replace the only bytes
      // of the broken file.
      if (!copy) return std::unexpected(std::move(copy.error()).context(save_failed));
    }
  }

  auto written = quarn_core::fs::write_file_atomic(path, *text, true);
  if (!written) return std::unexpected(std::move(written.error()).context(save_failed));
  // Stat after the rename: the identity a reader of this version meets.
  if (const auto identity = quarn_core::fs::identity_of(path))
    cache.take_saved(data_dir, *identity, std::make_shared<const T>(std::move(records)));
  return {};
}

}  // namespace

quarn_core::Result<std::vector<TagDef>> load_tags(const fs::path& data_dir) {
  return detail::load_or_seed<std::vector<TagDef>>(
      data_dir, detail::kTagsFile,
      [&] {
        return quarn_tags::refs::extract_missing_tags_from_screens(screens_or_none(data_dir), {});
      },
      {});
}

quarn_core::Result<std::vector<AlarmRule>> load_alarm_rules(const fs::path& data_dir) {
  return detail::load_or_seed<std::vector<AlarmRule>>(
      data_dir, detail::kAlarmsFile,
      [&] {
        // The tags first: their generation may write tags.json.
        auto tags = tags_or_none(data_dir);
        return quarn_alarm::engine::seed_rules_from_tags_and_screens(tags,
                                                                     screens_or_none(data_dir), {});
      },
      [&](std::vector<AlarmRule>& rules) {
        // The screens are loaded only when some rule needs them: a rule with a unit and no screen
        // sets this, while one with both, or with neither, does not.
        const bool unresolved = std::any_of(rules.begin(), rules.end(), [](const AlarmRule& r) {
          return r.device_unit_id && !r.device_screen_id;
        });
        if (unresolved) quarn_alarm::engine::resolve_rule_devices(rules, screens_or_none(data_dir));
      });
}

quarn_core::Result<std::vector<HistoryGroup>> load_history_config(const fs::path& data_dir) {
  return detail::load_or_seed<std::vector<HistoryGroup>>(
      data_dir, detail::kHistoryFile,
      [&] {
        return quarn_history::history_store::seed_default_history_groups(tags_or_none(data_dir));
      },
      {});
}

quarn_core::Result<OeeProjectConfig> load_oee_config(const fs::path& data_dir) {
  return detail::load_or_seed<OeeProjectConfig>(
      data_dir, detail::kOeeFile,
      [&] {
        // Only the equipment comes from the screens; the other fields keep the values a new
        // configuration has.
        OeeProjectConfig config;
        config.equipments = quarn_history::oee_store::seed_oee_equipments_from_screens(
            screens_or_none(data_dir), {});
        return config;
      },
      {});
}

quarn_core::Status save_tags(const fs::path& data_dir, const std::vector<TagDef>& tags,
                             ProjectFileCache& cache, const quarn_core::Clock& clock) {
  // The vector is copied into save_file's parameter, so the sort there leaves the caller's order
  // alone.
  return save_file(data_dir, detail::kTagsFile, tags, cache, clock);
}

quarn_core::Status save_alarm_rules(const fs::path& data_dir, const std::vector<AlarmRule>& rules,
                                    ProjectFileCache& cache, const quarn_core::Clock& clock) {
  return save_file(data_dir, detail::kAlarmsFile, rules, cache, clock);
}

quarn_core::Status save_history_config(const fs::path& data_dir,
                                       const std::vector<HistoryGroup>& groups,
                                       ProjectFileCache& cache, const quarn_core::Clock& clock) {
  return save_file(data_dir, detail::kHistoryFile, groups, cache, clock);
}

quarn_core::Status save_oee_config(const fs::path& data_dir, const OeeProjectConfig& config,
                                   ProjectFileCache& cache, const quarn_core::Clock& clock) {
  return save_file(data_dir, detail::kOeeFile, config, cache, clock);
}

}  // namespace halvane::project
