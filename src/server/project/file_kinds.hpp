#pragma once
// Internal to the project store: what differs between tags.json, alarms.json,
// history.json and oee.json (name, messages, order, document writer), and the
// reading every one of them shares. Used by the loaders, the savers and the
// combined save.

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/alarm/rule.hpp"
#include "core/error.hpp"
#include "core/history/group.hpp"
#include "core/oee/config.hpp"
#include "core/record/read.hpp"
#include "core/tag_table/tag_def.hpp"
#include "core/text/utf8.hpp"
#include "server/os/read_file.hpp"
#include "server/project/records.hpp"
#include "server/text/path_text.hpp"

namespace halvane::project::detail {

template <class T>
struct FileKind {
  std::string_view file;  // under project/
  // Each is followed by the path (the folder for `folder`), except `encode`.
  std::string_view read, decode, encode, folder, save, generate;
  void (*sort)(T&);
  quarn_core::Result<std::string> (*document)(const T&);
  bool (*empty)(const T&);
};

// Byte order of the key, equal keys in the given order.
template <class R, class Key>
void sort_by(std::vector<R>& v, Key key) {
  std::stable_sort(v.begin(), v.end(), [key](const R& a, const R& b) { return a.*key < b.*key; });
}

template <class R>
bool no_records(const std::vector<R>& v) {
  return v.empty();
}

inline constexpr FileKind<std::vector<TagDef>> kTagsFile{
    "tags.json",
    "读取点表失败：",
    "解析点表 JSON 失败：",
    "序列化点表失败",
    "创建点表目录失败：",
    "保存点表失败：",
    "自动生成点表失败：",
    [](std::vector<TagDef>& v) { sort_by(v, &TagDef::name); },
    &quarn_core::tag_table::tags_document,
    &no_records<TagDef>};

inline constexpr FileKind<std::vector<AlarmRule>> kAlarmsFile{
    "alarms.json",
    "读取报警规则失败：",
    "解析报警规则 JSON 失败：",
    "序列化报警规则失败",
    "创建报警规则目录失败：",
    "保存报警规则失败：",
    "自动生成报警规则失败：",
    [](std::vector<AlarmRule>& v) { sort_by(v, &AlarmRule::id); },
    &quarn_core::alarm::alarm_rules_document,
    &no_records<AlarmRule>};

inline constexpr FileKind<std::vector<HistoryGroup>> kHistoryFile{
    "history.json",
    "读取历史归档配置失败：",
    "解析历史归档 JSON 失败：",
    "序列化历史归档配置失败",
    "创建历史归档配置目录失败：",
    "保存历史归档配置失败：",
    "自动生成历史归档配置失败：",
    [](std::vector<HistoryGroup>& v) { sort_by(v, &HistoryGroup::id); },
    &quarn_core::history::history_groups_document,
    &no_records<HistoryGroup>};

// The configuration is kept as stored; only equipment makes it worth a file.
inline constexpr FileKind<quarn_core::oee::OeeProjectConfig> kOeeFile{
    "oee.json",
    "读取设备统计配置失败：",
    "解析设备统计 JSON 失败：",
    "序列化设备统计配置失败",
    "创建设备统计配置目录失败：",
    "保存设备统计配置失败：",
    "自动生成设备统计配置失败：",
    [](quarn_core::oee::OeeProjectConfig&) {},
    &quarn_core::oee::oee_document,
    [](const quarn_core::oee::OeeProjectConfig& c) { return c.equipments.empty(); }};

[[nodiscard]] inline std::filesystem::path project_dir(const std::filesystem::path& data_dir) {
  return data_dir / "project";
}

template <class T>
[[nodiscard]] std::filesystem::path file_path(const std::filesystem::path& data_dir,
                                              const FileKind<T>& kind) {
  return project_dir(data_dir) / kind.file;
}

[[nodiscard]] inline std::string with_path(std::string_view prefix,
                                           const std::filesystem::path& path) {
  return std::string(prefix) + text::path_text(path);
}

// Text that is not UTF-8 fails as a read, like a file that cannot be opened.
[[nodiscard]] inline quarn_core::Status check_utf8(std::string_view bytes) {
  const std::size_t bad = quarn_core::text::find_invalid_utf8(bytes);
  if (bad == std::string_view::npos) return {};
  return quarn_core::fail(fmt::format("invalid UTF-8 at byte {}", bad));
}

// Decodes file bytes, sorted by the file's key; the error is the decoder's.
template <class T>
[[nodiscard]] quarn_core::Result<T> decode_file_text(std::string_view bytes,
                                                     const FileKind<T>& kind) {
  auto decoded = quarn_core::record::from_text<T>(bytes);
  if (!decoded) return std::unexpected(decoded.error().to_error());
  kind.sort(*decoded);
  return std::move(*decoded);
}

// Whether bytes standing in a file would load; a file that would not is kept
// as a `.bad-` copy before it is replaced.
template <class T>
[[nodiscard]] bool file_text_loads(std::string_view bytes, const FileKind<T>& kind) {
  return check_utf8(bytes) && decode_file_text(bytes, kind);
}

template <class T>
[[nodiscard]] quarn_core::Result<T> read_project_file(const std::filesystem::path& path,
                                                      const FileKind<T>& kind) {
  auto bytes = os::read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()).context(with_path(kind.read, path)));
  if (auto utf8 = check_utf8(*bytes); !utf8)
    return std::unexpected(std::move(utf8.error()).context(with_path(kind.read, path)));
  return quarn_core::with_context(decode_file_text(*bytes, kind), with_path(kind.decode, path));
}

}  // namespace halvane::project::detail
