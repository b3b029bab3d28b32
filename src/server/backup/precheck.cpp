/*
 * Compares a project package with the project now in the data directory and reports the
 * differences, warnings and a token for applying it later. An upload is opened from memory and a
 * file from a descriptor, while a stored backup is first found by name and then handled as a file.
 * All of them meet in one shared routine, which validates both file sets, builds the report and,
 * only after every check has passed, moves the package's files into the pending table under the
 * token.
 */
#include "server/backup/precheck.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <utility>

#include "core/backup/kind_label.hpp"
#include "core/json/reader.hpp"
#include "server/backup/as_refusal.hpp"
#include "server/backup/backup_name.hpp"
#include "server/backup/backup_settings.hpp"
#include "server/backup/package_writer.hpp"
#include "server/backup/sequence.hpp"
#include "server/os/os_error.hpp"
#include "server/os/read_file.hpp"

namespace halvane::backup {

namespace {

namespace fs = std::filesystem;
using quarn_collect::realtime::CollectConfig;
using quarn_core::Error;
using quarn_core::ErrorKind;
using StringSet = std::set<std::string, std::less<>>;

constexpr std::string_view kKeptLocal = "保留了本机的通信设置（通道、ULTO 地址、采集周期），没用包里的";
constexpr std::string_view kEmptyPackage = "工程包里没有画面也没有点表，看起来是空工程，拒绝导入";
constexpr std::string_view kWithData = "包里带了历史库和报警库，这次只还原工程配置，数据库不导入";
// The warning counts all affected tags but names at most this many channels.
constexpr std::size_t kNamedChannels = 5;


// Both sets are ordered, so each list comes out sorted and is cut at kListedNames. For current {a,
// b} and incoming {b, c}, added is {c} and removed is {a}.
NameDiff diff_sets(const StringSet& current, const StringSet& incoming) {
  NameDiff out;
  for (const auto& name : incoming) {
    if (out.added.size() == kListedNames) break;
    if (!current.contains(name)) out.added.push_back(name);
  }
  for (const auto& name : current) {
    if (out.removed.size() == kListedNames) break;
    if (!incoming.contains(name)) out.removed.push_back(name);
  }
  return out;
}

// Values are dropped here, so an entry whose key stays but whose content differs does not show up
// in a diff.
template <class Map>
StringSet keys_of(const Map& map) {
  StringSet out;
  for (const auto& [key, value] : map) out.insert(key);
  return out;
}

ChangeEntry change(std::string_view key, std::string_view label, std::uint64_t before,
                   std::uint64_t after, NameDiff diff) {
  return ChangeEntry{.key = std::string(key),
                     .label = std::string(label),
                     .before = before,
                     .after = after,
                     .added = std::move(diff.added),
                     .removed = std::move(diff.removed)};
}

// The counts are full sizes while the name lists are capped, so before and after can differ by
// more than the names listed. A renamed item appears once as added and once as removed; an item
// edited under the same name leaves its row without names.
std::vector<ChangeEntry> changes_between(const ValidatedProject& now, const ValidatedProject& next) {
  std::vector<ChangeEntry> out;
  out.push_back(change("screens", "画面", now.screens.size(), next.screens.size(),
                       diff_names(now.screens, next.screens)));
  out.push_back(
      change("tags", "点表变量", now.tags.size(), next.tags.size(), diff_names(now.tags, next.tags)));
  out.push_back(change("alarm_rules", "报警规则", now.alarm_rules.size(), next.alarm_rules.size(),
                       diff_names(now.alarm_rules, next.alarm_rules)));
  out.push_back(change("history_groups", "归档组", now.history_groups.size(),
                       next.history_groups.size(),
                       diff_names(now.history_groups, next.history_groups)));
  out.push_back(change("equipments", "统计设备", now.equipments.size(), next.equipments.size(),
                       diff_names(now.equipments, next.equipments)));
  out.push_back(change("shifts", "班次", now.shifts.size(), next.shifts.size(),
                       diff_names(now.shifts, next.shifts)));
  return out;
}

// The text `id` of each element of the `channels` array of collect.json.
StringSet local_channel_ids(const ProjectFiles& files) {
  // A missing file, unreadable JSON or a different shape gives an empty set rather than an error.
  // The caller then treats every channel a tag names, apart from the default ones, as absent.
  StringSet out;
  const auto file = files.find("collect.json");
  if (file == files.end()) return out;
  auto value = quarn_core::json::parse(file->second);
  if (!value || !value->is_object()) return out;
  const auto* channels = value->as_object().find("channels");
  if (channels == nullptr || !channels->is_array()) return out;
  for (const auto& channel : channels->as_array()) {
    if (!channel.is_object()) continue;
    const auto* id = channel.as_object().find("id");
    if (id != nullptr && id->is_string()) out.insert(id->as_string());
  }
  return out;
}

// Puts this machine's collect.json in place of the package's (none when it
// cannot be read) and warns of tags whose channel this machine lacks.
void keep_local_comm(const fs::path& data_dir, ProjectFiles& files,
                     std::vector<std::string>& warnings) {
  // Erasing on a failed read matters: otherwise the package's own settings would stay in the set
  // although the warning says that the local ones were kept.
  if (auto local = os::read_file(data_dir / "project" / "collect.json"))
    files.insert_or_assign("collect.json", std::move(*local));
  else
    files.erase("collect.json");
  warnings.emplace_back(kKeptLocal);

  // This has to follow the swap above, since it reads the channels from whichever collect.json is
  // now in the set.
  const StringSet local = local_channel_ids(files);
  std::uint64_t count = 0;
  StringSet missing;
  if (const auto tags = files.find("tags.json"); tags != files.end()) {
    auto value = quarn_core::json::parse(tags->second);
    if (value && value->is_array()) {
      for (const auto& tag : value->as_array()) {
        if (!tag.is_object()) continue;
        const auto* channel = tag.as_object().find("channel_id");
        if (channel == nullptr || !channel->is_string()) continue;
        const std::string& id = channel->as_string();
        // Tags without a channel, or with one whose id starts with "default_", are not reported
        // even when the local file does not list that id.
        if (id.empty() || id.starts_with("default_") || local.contains(id)) continue;
        // Tags are counted one by one but channels only once: three tags on "a" and one on "b"
        // give a count of 4 and the names "a" and "b".
        ++count;
        missing.insert(id);
      }
    }
  }
  if (count == 0) return;
  std::vector<std::string> named;
  for (const auto& id : missing) {
    if (named.size() == kNamedChannels) break;
    named.push_back(id);
  }
  warnings.push_back(fmt::format(
      "有 {} 个变量用的通道（{}）本机没有，下发后这些变量会退回默认通道；要么在本机先建好同名通道，要么不保留本机通信设置",
      count, fmt::join(named, "、")));
}

// Every step after the package was opened.
quarn_core::Result<BackupMeta> precheck_opened(const fs::path& data_dir, PendingImports& table,
                                               OpenedPackage package, std::string source,
                                               bool keep_comm, const PrecheckHooks& hooks) {
  std::vector<std::string> warnings;
  // The swap comes before validation, so the check, the comparison and the stored files all
  // describe the same set, the one with the local settings in it.
  if (keep_comm) keep_local_comm(data_dir, package.files, warnings);

  std::vector<std::string> unused;
  auto next = validate_project_files(package.files, true, unused);
  if (!next) return std::unexpected(std::move(next.error()));
  // Both must be empty for a refusal; a package with no screens but one tag goes on.
  if (next->screens.empty() && next->tags.empty())
    return quarn_core::fail(ErrorKind::invalid_input, std::string(kEmptyPackage));

  auto current_files = read_project_files(data_dir);
  if (!current_files) return std::unexpected(std::move(current_files.error()));
  // What the check notes about the current project becomes warnings with a prefix of their own, so
  // that they are not taken for problems of the package. An error from the check still ends the
  // precheck.
  std::vector<std::string> problems;
  auto now = validate_project_files(*current_files, false, problems);
  if (!now) return std::unexpected(std::move(now.error()));
  for (const auto& problem : problems) warnings.push_back(fmt::format("当前工程：{}", problem));

  if (!package.ignored.empty())
    warnings.push_back(fmt::format("包里有 {} 个文件不属于工程配置，已忽略（如 {}）",
                                   package.ignored.size(), package.ignored.front()));
  const Manifest& manifest = package.manifest;
  if (manifest.includes_data) warnings.emplace_back(kWithData);
  // A different version only adds a warning and does not stop the import.
  if (manifest.app_version != kPrecheckAppVersion)
    warnings.push_back(fmt::format("工程包由 {} 版生成，当前程序是 {} 版", manifest.app_version,
                                   kPrecheckAppVersion));

  const quarn_core::Clock& clock = hooks.clock ? *hooks.clock : quarn_core::system_clock();
  // The source is copied here because the pending entry takes the original below. The test for
  // unchanged compares the complete file sets, paths and bytes, and so must run before the
  // package's files are moved away.
  BackupMeta meta{
      .token = new_precheck_token(clock),
      .source = source,
      .created_at = manifest.created_at,
      .app_version = manifest.app_version,
      .kind_label = std::string(quarn_core::backup::kind_label(manifest.kind)),
      .includes_data = manifest.includes_data,
      .warnings = std::move(warnings),
      .changes = changes_between(*now, *next),
      .collect_before = comm_summary(now->collect),
      .collect_after = comm_summary(next->collect),
      .collect_changed = false,
      .unchanged = *current_files == package.files,
  };
  // Only what comm_summary fills in counts: mode, address and poll interval. A package that
  // differs in its channel list alone leaves this false.
  meta.collect_changed = meta.collect_before != meta.collect_after;

  // Moving from the package and the validated project is possible only now that the report is
  // built. The creation time is left blank because the table sets it when storing.
  PendingImport entry{.data_dir = data_dir,
                      .source = std::move(source),
                      .collect = std::move(next->collect),
                      .created = {},
                      .files = std::move(package.files)};
  table.store(meta.token, std::move(entry));
  return meta;
}

// Lets a success through untouched and passes an error through as_refusal, so that later failures
// reach the caller in the same form as a failure to open the package.
quarn_core::Result<BackupMeta> refused_or(quarn_core::Result<BackupMeta> result) {
  if (!result) return std::unexpected(as_refusal(result.error()));
  return result;
}

}  // namespace

NameDiff diff_names(const StringSet& current, const StringSet& incoming) {
  return diff_sets(current, incoming);
}

NameDiff diff_names(const std::map<std::string, std::string, std::less<>>& current,
                    const std::map<std::string, std::string, std::less<>>& incoming) {
  return diff_sets(keys_of(current), keys_of(incoming));
}

// Going through sets makes order irrelevant and merges repeated names, so a mere reordering gives
// an empty diff.
NameDiff diff_names(const std::vector<std::string>& current,
                    const std::vector<std::string>& incoming) {
  return diff_sets(StringSet(current.begin(), current.end()),
                   StringSet(incoming.begin(), incoming.end()));
}

// A project without settings is summed up as "sim" with 2000 ms and no address. Going from no
// collect.json to one with exactly these values is therefore reported as no change. Any mode other
// than ulto also reads as "sim".
CollectSummary comm_summary(const std::optional<CollectConfig>& config) {
  if (!config) return CollectSummary{.mode = "sim", .ulto_url = "", .poll_interval_ms = 2000};
  return CollectSummary{
      .mode = config->mode == quarn_core::channel::DatasourceMode::ulto ? "ulto" : "sim",
      .ulto_url = config->ulto_url,
      .poll_interval_ms = config->poll_interval_ms};
}

// Hashes the process id, a sequence number and two clock readings, then keeps the first 24
// hexadecimal digits, which is 96 bits. The monotonic reading is split into seconds and
// nanoseconds padded to nine digits: 12 s and 345 ns become "12.000000345".
std::string new_precheck_token(const quarn_core::Clock& clock) {
  const auto mono = clock.monotonic().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(mono);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(mono - secs);
  const std::string input = fmt::format("{}-{}-{}-{}.{:09}", ::getpid(), next_sequence_number(),
                                        clock.now_ns(), secs.count(), nanos.count());
  return sha256_hex(input).substr(0, 24);
}

quarn_core::Result<BackupMeta> precheck_upload(const fs::path& data_dir, PendingImports& table,
                                               std::string_view bytes, std::string source,
                                               bool keep_comm, const PrecheckHooks& hooks) {
  auto package = open_package_within(bytes, hooks.limits);
  if (!package) return std::unexpected(as_refusal(package.error()));
  return refused_or(
      precheck_opened(data_dir, table, std::move(*package), std::move(source), keep_comm, hooks));
}

// Passes false for keeping the local settings, so a package opened from a file is always compared
// and stored with its own collect.json.
quarn_core::Result<BackupMeta> precheck_file(const fs::path& data_dir, PendingImports& table,
                                             int fd, std::string source,
                                             const PrecheckHooks& hooks) {
  auto package = open_package_file(fd, hooks.limits);
  if (!package) return std::unexpected(as_refusal(package.error()));
  return refused_or(
      precheck_opened(data_dir, table, std::move(*package), std::move(source), false, hooks));
}

quarn_core::Result<BackupMeta> precheck_snapshot(const fs::path& data_dir, PendingImports& table,
                                                 std::string_view name,
                                                 const PrecheckHooks& hooks) {
  // The name becomes part of a path below, so separators and a leading dot are refused first,
  // which also covers "..". What remains must still parse as a backup name.
  if (name.find('/') != name.npos || name.find('\\') != name.npos || name.starts_with('.') ||
      !parse_backup_name(name))
    return quarn_core::fail(ErrorKind::invalid_input, fmt::format("备份文件名不对：{}", name));
  // The folder is worked out from the settings on each call, so a changed backup location is
  // followed without a restart.
  const fs::path file = backup_folder(data_dir, load_settings(data_dir)) / fs::path(std::string(name));
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(as_refusal(os::error(fmt::format("找不到备份 {}", name), errno)));
  return precheck_file(data_dir, table, fd, fmt::format("备份 {}", name), hooks);
}

}  // namespace halvane::backup
