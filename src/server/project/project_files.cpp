#include "server/project/project_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "server/logging/init.hpp"
#include "server/os/os_error.hpp"
#include "server/project/file_kinds.hpp"
#include "server/project/screens.hpp"
#include "server/project/unreadable_copy.hpp"
#include "server/text/path_text.hpp"

namespace halvane::project {

namespace fs = std::filesystem;
using detail::FileKind;
using detail::with_path;

namespace {

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A source of a default that cannot be loaded counts as empty.
std::vector<Screen> screens_or_none(const fs::path& data_dir) {
  auto screens = load_all_screens(data_dir);
  return screens ? std::move(*screens) : std::vector<Screen>{};
}

std::vector<TagDef> tags_or_none(const fs::path& data_dir, const StoreDeps& deps) {
  auto tags = load_tags(data_dir, deps);
  return tags ? std::move(*tags) : std::vector<TagDef>{};
}

template <class T>
void warn_generation(const FileKind<T>& kind, const quarn_core::Error& error) {
  logging::logger("halvane::project").warn("{}{}", kind.generate, error.joined());
}

// Load or seed. A regular file is read and returned (after `after_read`).
// Otherwise the default is built; an empty one is returned as it is, a
// non-empty one written create-only. When that write finds the name taken,
// the file is looked at once more: a file that appeared meanwhile is read, a
// path that still holds no regular file (a folder of that name, say) gives
// the unsaved default, since looking again would find the same thing forever.
template <class T>
quarn_core::Result<T> load_or_seed(const fs::path& data_dir, const FileKind<T>& kind,
                                   const StoreDeps& deps, const std::function<T()>& build_default,
                                   const std::function<void(T&)>& after_read) {
  const fs::path path = detail::file_path(data_dir, kind);
  auto read = [&]() -> quarn_core::Result<T> {
    auto records = detail::read_project_file(path, kind);
    if (records && after_read) after_read(*records);
    return records;
  };

  if (regular_file_at(path)) return read();

  T fallback = build_default();
  if (kind.empty(fallback)) return fallback;
  kind.sort(fallback);
  auto text = kind.document(fallback);
  if (!text) return std::unexpected(std::move(text.error()).context(std::string(kind.encode)));
  text->push_back('\n');

  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);  // a failure shows in the write
  auto written = deps.write_file(path, *text, false);
  if (!written) {
    warn_generation(kind, written.error());
    return fallback;
  }
  if (*written) return fallback;

  if (regular_file_at(path)) return read();
  warn_generation(kind,
                  quarn_core::Error(fmt::format("{} 已存在但不是普通文件", text::path_text(path))));
  return fallback;
}

template <class T>
quarn_core::Status save_file(const fs::path& data_dir, const FileKind<T>& kind, T records,
                             const StoreDeps& deps) {
  const fs::path path = detail::file_path(data_dir, kind);
  const fs::path dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os::error(with_path(kind.folder, dir), ec.value()));

  kind.sort(records);
  auto text = kind.document(records);
  if (!text) return std::unexpected(std::move(text.error()).context(std::string(kind.encode)));
  text->push_back('\n');

  const std::string save_failed = with_path(kind.save, path);
  // What the user wrote into a file that no longer loads is kept, not lost.
  if (regular_file_at(path)) {
    auto old = os::read_file(path);
    if (!old || !detail::file_text_loads(*old, kind)) {
      auto copy = keep_unreadable_copy(path, *deps.clock);
      if (!copy) return std::unexpected(std::move(copy.error()).context(save_failed));
    }
  }

  auto written = deps.write_file(path, *text, true);
  if (!written) return std::unexpected(std::move(written.error()).context(save_failed));
  return {};
}

}  // namespace

quarn_core::Result<std::vector<TagDef>> load_tags(const fs::path& data_dir, const StoreDeps& deps) {
  return load_or_seed<std::vector<TagDef>>(
      data_dir, detail::kTagsFile, deps,
      [&] { return deps.extract_missing_tags_from_screens(screens_or_none(data_dir), {}); }, {});
}

quarn_core::Result<std::vector<AlarmRule>> load_alarm_rules(const fs::path& data_dir,
                                                            const StoreDeps& deps) {
  return load_or_seed<std::vector<AlarmRule>>(
      data_dir, detail::kAlarmsFile, deps,
      [&] {
        // The tags first: their generation may write tags.json.
        auto tags = tags_or_none(data_dir, deps);
        return deps.seed_rules_from_tags_and_screens(tags, screens_or_none(data_dir), {});
      },
      [&](std::vector<AlarmRule>& rules) {
        const bool unresolved = std::any_of(rules.begin(), rules.end(), [](const AlarmRule& r) {
          return r.device_unit_id && !r.device_screen_id;
        });
        if (unresolved) deps.resolve_rule_devices(rules, screens_or_none(data_dir));
      });
}

quarn_core::Result<std::vector<HistoryGroup>> load_history_config(const fs::path& data_dir,
                                                                  const StoreDeps& deps) {
  return load_or_seed<std::vector<HistoryGroup>>(
      data_dir, detail::kHistoryFile, deps,
      [&] { return deps.seed_default_history_groups(tags_or_none(data_dir, deps)); }, {});
}

quarn_core::Result<OeeProjectConfig> load_oee_config(const fs::path& data_dir,
                                                     const StoreDeps& deps) {
  return load_or_seed<OeeProjectConfig>(data_dir, detail::kOeeFile, deps,
                                        [&] {
                                          OeeProjectConfig config;
                                          config.equipments = deps.seed_oee_equipments_from_screens(
                                              screens_or_none(data_dir), {});
                                          return config;
                                        },
                                        {});
}

quarn_core::Status save_tags(const fs::path& data_dir, const std::vector<TagDef>& tags,
                             const StoreDeps& deps) {
  return save_file(data_dir, detail::kTagsFile, tags, deps);
}

quarn_core::Status save_alarm_rules(const fs::path& data_dir, const std::vector<AlarmRule>& rules,
                                    const StoreDeps& deps) {
  return save_file(data_dir, detail::kAlarmsFile, rules, deps);
}

quarn_core::Status save_history_config(const fs::path& data_dir,
                                       const std::vector<HistoryGroup>& groups,
                                       const StoreDeps& deps) {
  return save_file(data_dir, detail::kHistoryFile, groups, deps);
}

quarn_core::Status save_oee_config(const fs::path& data_dir, const OeeProjectConfig& config,
                                   const StoreDeps& deps) {
  return save_file(data_dir, detail::kOeeFile, config, deps);
}

}  // namespace halvane::project
