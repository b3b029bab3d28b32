/*
 * Turns the project folder on disk into a keyed set of files, and that set into a reduced form of
 * ids, names and counts. Reading starts with a listing that finds the files and fixes their key
 * order; the bytes are then fetched one listed file at a time. Validation also goes file by file:
 * the key picks the decoder, the result is a part of its own, and the parts are merged into one
 * project whose container sizes become the counts. No state is kept between calls. Merge parts in
 * key order, since an identifier already present is not replaced.
 */
#include "server/backup/project_file_set.hpp"

#include "core/fs/file_identity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include "core/alarm/rule.hpp"
#include "core/history/group.hpp"
#include "core/oee/config.hpp"
#include "core/record/read.hpp"
#include "core/record/write.hpp"
#include "core/screen/screen_json.hpp"
#include "core/tag_table/tag_def.hpp"
#include "core/text/utf8.hpp"
#include "design/validate/validate_screen.hpp"
#include "server/backup/package_paths.hpp"
#include "server/os/os_error.hpp"
#include "server/os/read_file.hpp"
#include "server/text/path_text.hpp"

namespace halvane::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kTopLevelFiles = {
    "tags.json", "alarms.json", "history.json", "oee.json", "collect.json"};

// Follows links, unlike the test on the entries inside the screens folder. A failed status call
// counts as no folder, so a missing path is not an error here.
bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Owns the directory stream, so that each early return of the listing loop closes it. It may hold
// null, because the result of opendir is tested only after it is wrapped.
class Listing {
 public:
  explicit Listing(DIR* dir) : dir_(dir) {}
  ~Listing() {
    if (dir_) ::closedir(dir_);
  }
  // A copy would close the same stream twice.
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  [[nodiscard]] DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// Keeps identifiers and names in file order, then builds the ordered form;
// for one identifier the last entry of the file is the one that stays.
template <class Map>
void put_last_wins(Map& out, std::vector<std::pair<std::string, std::string>> entries) {
  // The sort must be stable: entries with equal ids stay in file order, so the last assignment is
  // the last one in the file. For (b, x), (a, y), (b, z) the map ends as a → y, b → z; an unstable
  // sort could leave b → x.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [id, name] : entries) out.insert_or_assign(std::move(id), std::move(name));
}

// `what` heads the error message, so the user sees which file failed before the cause.
template <class T>
quarn_core::Result<T> decode(std::string_view bytes, std::string_view what) {
  auto decoded = quarn_core::record::from_text<T>(bytes);
  if (!decoded) return quarn_core::fail(fmt::format("{}：{}", what, decoded.error().text()));
  return std::move(*decoded);
}

// One file into its part of `out`; the message of its failure otherwise.
quarn_core::Status take_file(ValidatedProject& out, std::string_view key, std::string_view bytes) {
  namespace q = quarn_core;
  // Each branch touches `out` only after its decode has succeeded. Tag names go into a set, so a
  // repeated name counts once.
  if (key == "tags.json") {
    auto tags = decode<std::vector<q::tag_table::TagDef>>(bytes, "点表 tags.json 解析失败");
    if (!tags) return std::unexpected(std::move(tags.error()));
    for (auto& t : *tags) out.tags.insert(std::move(t.name));
    return {};
  }
  if (key == "alarms.json") {
    auto rules = decode<std::vector<q::alarm::AlarmRule>>(bytes, "报警规则 alarms.json 解析失败");
    if (!rules) return std::unexpected(std::move(rules.error()));
    std::vector<std::pair<std::string, std::string>> entries;
    entries.reserve(rules->size());
    for (auto& r : *rules) entries.emplace_back(std::move(r.id), std::move(r.name));
    put_last_wins(out.alarm_rules, std::move(entries));
    return {};
  }
  if (key == "history.json") {
    auto groups =
        decode<std::vector<q::history::HistoryGroup>>(bytes, "归档组 history.json 解析失败");
    if (!groups) return std::unexpected(std::move(groups.error()));
    std::vector<std::pair<std::string, std::string>> entries;
    entries.reserve(groups->size());
    for (auto& g : *groups) entries.emplace_back(std::move(g.id), std::move(g.name));
    put_last_wins(out.history_groups, std::move(entries));
    return {};
  }
  if (key == "oee.json") {
    auto oee = decode<q::oee::OeeProjectConfig>(bytes, "设备统计与班次 oee.json 解析失败");
    if (!oee) return std::unexpected(std::move(oee.error()));
    // Shifts go into a vector and keep order and repeats, while equipment ids collapse in a set.
    for (auto& s : oee->shifts) out.shifts.push_back(std::move(s.name));
    for (auto& e : oee->equipments) out.equipments.insert(std::move(e.id));
    return {};
  }
  // Two steps can refuse this file, decoding and normalising, and both report under the same
  // heading. Only the normalised settings are stored, so later comparisons do not see differences
  // of mere spelling that normalising removes.
  if (key == "collect.json") {
    constexpr std::string_view kWhat = "数据源配置 collect.json 无效";
    auto config = decode<quarn_collect::realtime::CollectConfig>(bytes, kWhat);
    if (!config) return std::unexpected(std::move(config.error()));
    auto normalized = std::move(*config).normalized();
    if (!normalized) return q::fail(fmt::format("{}：{}", kWhat, normalized.error().text()));
    out.collect = std::move(*normalized);
    return {};
  }
  // "screens/<id>/screen.json"; the readers of sets make no other key.
  if (!is_project_file(key)) return {};
  // Cuts the id out of the key: "screens/main/screen.json" has 24 characters, less 8 for the head
  // and 12 for the tail, which leaves 4, "main". The subtraction is unsigned and needs a key
  // holding both ends, hence the key test before it.
  constexpr std::string_view kHead = "screens/";
  constexpr std::string_view kTail = "/screen.json";
  const std::string_view folder = key.substr(kHead.size(), key.size() - kHead.size() - kTail.size());
  auto screen = q::screen::read_screen_text(bytes);
  if (!screen) return q::fail(fmt::format("画面 {} 解析失败：{}", key, screen.error().text()));
  // Keeps screen ids as unique as the folder names, which the merging of parts and the adding of
  // counts rely on.
  if (screen->id != folder)
    return q::fail(fmt::format("画面 {} 里的 id 是「{}」，和目录名不一致", key, screen->id));
  const std::vector<std::string> found = quarn_design::validate::validate_screen(*screen);
  // The findings are joined into one message, so a screen's problems can be mended in one go.
  if (!found.empty())
    return q::fail(fmt::format("画面 {} 校验未通过：{}", folder, fmt::join(found, "；")));
  out.screens.insert_or_assign(std::move(screen->id), std::move(screen->title));
  return {};
}

}  // namespace

std::optional<FileVersion> regular_file_version(const fs::path& p) {
  return quarn_core::fs::identity_of(p);
}

quarn_core::Result<std::vector<ListedFile>> list_project_files(const fs::path& data_dir) {
  constexpr std::string_view kScreensKey = "screens/";
  constexpr std::string_view kScreenFile = "/screen.json";
  std::vector<ListedFile> top;
  const fs::path project = data_dir / "project";
  for (const std::string_view name : kTopLevelFiles) {
    fs::path path = project / name;
    if (auto version = regular_file_version(path))
      top.push_back(ListedFile{std::string(name), path.native(), *version});
  }
  // The name table is not in key order; this gives alarms, collect, history, oee, tags, which the
  // merge with the screens below needs.
  std::sort(top.begin(), top.end(),
            [](const ListedFile& a, const ListedFile& b) { return a.key < b.key; });

  // A screen's folder name and the version of its file, sorted before the
  // keys and paths are made from them.
  struct Found {
    std::string name;
    FileVersion version;
  };
  std::vector<Found> found;
  const fs::path screens = project / "screens";
  // Without a screens folder the project simply has no screens; a folder that exists but cannot be
  // opened is an error.
  if (is_folder(screens)) {
    Listing listing(::opendir(screens.c_str()));
    if (!listing.get())
      return std::unexpected(
          os::error(fmt::format("读取画面目录失败：{}", text::path_text(screens)), errno));
    // Each screen's file is looked up from the open folder: a status call
    // that walks two names instead of the whole path.
    const int folder_fd = ::dirfd(listing.get());
    std::string relative;
    while (true) {
      // readdir returns null both at the end and on failure, and only errno tells them apart. It
      // is cleared on each round because a status call in the previous one, such as for a folder
      // without screen.json, may have left it set.
      errno = 0;
      const dirent* entry = ::readdir(listing.get());
      if (!entry) {
        if (errno != 0) return std::unexpected(os::error(errno));
        break;
      }
      std::string name = quarn_core::text::to_utf8_lossy(entry->d_name);
      if (!is_safe_id(name)) continue;
      // The listing's own type spares a status call per folder; a link to a
      // folder is not one.
      if (entry->d_type == DT_UNKNOWN) {
        // Some file systems do not report entry types. Not following links here gives the same
        // answer as a reported type would: a link to a folder is skipped.
        struct stat st {};
        if (::fstatat(folder_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
          return std::unexpected(os::error(errno));
        if (!S_ISDIR(st.st_mode)) continue;
      } else if (entry->d_type != DT_DIR) {
        continue;
      }
      relative.assign(entry->d_name);
      relative += kScreenFile;
      struct stat st {};
      // Links are followed for the file itself, so screen.json may be a link to a regular file. A
      // folder without one is passed over rather than failing the listing. The same status result
      // supplies the version, which saves a second call.
      if (::fstatat(folder_fd, relative.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      found.push_back(Found{std::move(name), quarn_core::fs::identity_of(st)});
    }
  }
  // In the order of their keys: names compared as if each ended in the
  // "/" that follows it there (folder names are unique).
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    // Plain name order would differ from key order. For "a" and "a-b" the common part is "a"; then
    // "/" (47) is compared with "-" (45), so "a-b" comes first, just as "screens/a-b/…" sorts
    // before "screens/a/…".
    const std::size_t common = std::min(a.name.size(), b.name.size());
    if (const int c = a.name.compare(0, common, b.name, 0, common); c != 0) return c < 0;
    const auto next = [&](const std::string& s) {
      // Compared as unsigned bytes, as std::string does, so that bytes above 127 sort after ASCII
      // and the result matches the order of the ProjectFiles map.
      return s.size() > common ? static_cast<unsigned char>(s[common]) : static_cast<unsigned char>('/');
    };
    return next(a.name) < next(b.name);
  });

  std::vector<ListedFile> out;
  out.reserve(top.size() + found.size());
  // Both lists are sorted already, so one pass merges them. Looking at the key through the
  // iterator moves nothing; only the dereference in push_back takes the element. alarms, collect,
  // history and oee go before "screens/", tags.json after it.
  auto next_top = std::make_move_iterator(top.begin());
  const auto top_end = std::make_move_iterator(top.end());
  // The top-level names that sort before "screens/", then the screens, then the rest.
  while (next_top != top_end && std::string_view(next_top->key) < kScreensKey) out.push_back(*next_top++);
  const std::string& folder = screens.native();
  for (Found& f : found) {
    std::string key;
    key.reserve(kScreensKey.size() + f.name.size() + kScreenFile.size());
    key.append(kScreensKey).append(f.name).append(kScreenFile);
    std::string path;
    path.reserve(folder.size() + 1 + f.name.size() + kScreenFile.size());
    // Only one slash is added by hand, as the file part begins with its own.
    path.append(folder).append(1, '/').append(f.name).append(kScreenFile);
    out.push_back(ListedFile{std::move(key), std::move(path), f.version});
  }
  while (next_top != top_end) out.push_back(*next_top++);
  return out;
}

// Reads whatever is at the path now; the version recorded by the listing is neither compared nor
// refreshed.
quarn_core::Result<std::string> read_listed_file(const ListedFile& file) {
  const fs::path path(file.path);
  auto bytes = os::read_file(path);
  if (!bytes)
    return std::unexpected(
        std::move(bytes.error()).context(fmt::format("读取 {} 失败", text::path_text(path))));
  return std::move(*bytes);
}

quarn_core::Result<ProjectFiles> read_project_files(const fs::path& data_dir) {
  auto listed = list_project_files(data_dir);
  if (!listed) return std::unexpected(std::move(listed.error()));
  ProjectFiles out;
  // One unreadable file fails the whole set, so a caller never receives a partial project as if it
  // were complete.
  for (const ListedFile& file : *listed) {
    auto bytes = read_listed_file(file);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    out.insert_or_assign(file.key, std::move(*bytes));
  }
  return out;
}

// Works on a fresh part, so a failure leaves nothing behind in a shared result. A key that is not
// a project file gives an empty part, not an error.
quarn_core::Result<ValidatedProject> validate_project_file(std::string_view key,
                                                           std::string_view bytes) {
  ValidatedProject part;
  if (auto st = take_file(part, key, bytes); !st) return std::unexpected(std::move(st.error()));
  return part;
}

// merge moves over only the nodes whose key `out` lacks, without copying strings. So the first
// part wins between files, although the last entry wins within one. Shifts are appended as they
// are, and collection settings, when present, replace earlier ones.
void add_validated_part(ValidatedProject& out, ValidatedProject part) {
  out.screens.merge(part.screens);
  out.tags.merge(part.tags);
  out.alarm_rules.merge(part.alarm_rules);
  out.history_groups.merge(part.history_groups);
  out.equipments.merge(part.equipments);
  for (auto& s : part.shifts) out.shifts.push_back(std::move(s));
  if (part.collect) out.collect = std::move(part.collect);
}

quarn_core::Result<ValidatedProject> validate_project_files(const ProjectFiles& files, bool strict,
                                                            std::vector<std::string>& problems) {
  ValidatedProject out;
  // The map's byte order decides which failure comes first: if alarms.json and tags.json are both
  // bad, strict mode reports alarms.json, and lenient mode lists it ahead of tags.json.
  for (const auto& [key, bytes] : files) {
    // A failed file contributes nothing: its part is filled only on success.
    auto part = validate_project_file(key, bytes);
    if (!part) {
      if (strict) return std::unexpected(std::move(part.error()));
      problems.push_back(part.error().message());
      continue;
    }
    add_validated_part(out, std::move(*part));
  }
  return out;
}

// Add each file's part once: nothing here detects a repeat, and the old counts of a replaced file
// are not taken off.
void add_part_counts(ProjectSummary& out, const ValidatedProject& part) {
  const ProjectSummary counts = project_summary(part);
  out.screens += counts.screens;
  out.tags += counts.tags;
  out.alarm_rules += counts.alarm_rules;
  out.history_groups += counts.history_groups;
  out.equipments += counts.equipments;
  out.shifts += counts.shifts;
}

// Counts what validation kept, not the records in the files: the names t1, t1, t2 count as 2 tags
// but would count as 3 shifts. Collection settings have no count.
ProjectSummary project_summary(const ValidatedProject& project) {
  return ProjectSummary{
      .screens = project.screens.size(),
      .tags = project.tags.size(),
      .alarm_rules = project.alarm_rules.size(),
      .history_groups = project.history_groups.size(),
      .equipments = project.equipments.size(),
      .shifts = project.shifts.size(),
  };
}

quarn_core::json::Value summary_value(const ProjectSummary& summary) {
  return quarn_core::record::to_value(summary);
}

}  // namespace halvane::backup
