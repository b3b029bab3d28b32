/*
 * Decides by string checks alone, without touching the disk, which paths count as project files: a
 * fixed list of top-level names, or a screen path whose middle passes the id check.
 */
#include "server/backup/package_paths.hpp"

#include <algorithm>
#include <array>

namespace halvane::backup {

namespace {

constexpr std::size_t kMaxIdBytes = 128;

constexpr std::array<std::string_view, 5> kPackageTopLevelFiles = {
    "tags.json", "alarms.json", "history.json", "collect.json", "oee.json"};

bool id_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

bool is_safe_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > kMaxIdBytes || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), id_char);
}

bool is_project_file(std::string_view path) noexcept {
  if (std::find(kPackageTopLevelFiles.begin(), kPackageTopLevelFiles.end(), path) !=
      kPackageTopLevelFiles.end())
    return true;
  constexpr std::string_view kHead = "screens/";
  constexpr std::string_view kTail = "/screen.json";
  // The size check keeps head and tail from sharing one slash: "screens/screen.json" has 19 bytes,
  // fewer than 8 + 12, and would otherwise wrap the length given to substr below.
  if (!path.starts_with(kHead) || path.size() < kHead.size() + kTail.size() ||
      !path.ends_with(kTail))
    return false;
  // The middle part must be one safe id, which holds no "/".
  return is_safe_id(path.substr(kHead.size(), path.size() - kHead.size() - kTail.size()));
}

}  // namespace halvane::backup
