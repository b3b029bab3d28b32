/*
 * Checks submitted backup settings and merges them with the stored ones. A bad time, count or
 * folder is refused before the stored settings are opened for change. The callback passed to
 * change_settings then joins the checked form to the stored record, and only a changed folder
 * calls for the right to manage and for creating a directory.
 */
#include "server/settings_changes/backup_settings.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>
#include <vector>

#include "core/text/white_space.hpp"
#include "platform/exe_path.hpp"
#include "server/backup/backup_due.hpp"
#include "server/backup/settings_change.hpp"
#include "server/text/path_text.hpp"

namespace halvane::settings_changes {
namespace fs = std::filesystem;
using quarn_core::ErrorKind;

namespace {

// The components that name something: "a//b/./c/" is a, b, c.
std::vector<fs::path> named_parts(const fs::path& p) {
  std::vector<fs::path> parts;
  for (const auto& part : p)
    if (!part.empty() && part != ".") parts.push_back(part);
  return parts;
}

std::optional<fs::path> program_folder() {
  const auto exe = quarn_platform::exe_path();
  // A root path is its own parent, so it gives no folder, as does an unknown path or one without a
  // parent. The caller's check against the program folder is then skipped.
  if (!exe || !exe->has_parent_path() || exe->parent_path() == *exe) return std::nullopt;
  return exe->parent_path();
}

}  // namespace

// Compares whole components, so /opt/app2 is not within /opt/app although the text starts alike. A
// folder counts as within itself.
bool path_within(const fs::path& path, const fs::path& folder) {
  const auto inner = named_parts(path);
  const auto outer = named_parts(folder);
  // Keeps the loop below from indexing past the end of the shorter path.
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i)
    if (inner[i] != outer[i]) return false;
  return true;
}

std::string manage_refusal(std::string_view action) {
  return fmt::format("{}只能在服务端本机上操作（会在服务端主机上建目录或弹窗口）。", action);
}

quarn_core::Result<backup::BackupSettings> checked_backup_settings(
    const backup::BackupSettings& form, const std::optional<fs::path>& program_folder) {
  const auto time = backup::parse_time_of_day(form.time);
  if (!time)
    return quarn_core::fail(ErrorKind::invalid_input,
                            "备份时间格式应为 HH:MM（例如 00:00、23:30）");
  // Both ends are allowed: 1 and 90 pass, 0 and 91 are refused.
  if (form.keep < 1 || form.keep > 90)
    return quarn_core::fail(ErrorKind::invalid_input, "保留份数应在 1 到 90 之间");
  // A folder of nothing but white space counts as none given, and the folder checks below do not
  // apply to it.
  std::optional<std::string> dir;
  if (form.dir) {
    const auto trimmed = quarn_core::text::trim_white_space(*form.dir);
    if (!trimmed.empty()) dir = std::string(trimmed);
  }
  if (dir && !dir->starts_with('/'))
    return quarn_core::fail(
        ErrorKind::invalid_input,
        "备份目录要写完整路径（例如 D:\\QUARN-Backup 或 /Volumes/Backup/quarn）");
  if (dir && program_folder && path_within(fs::path(*dir), *program_folder))
    return quarn_core::fail(
        ErrorKind::invalid_input,
        "备份目录不能放在程序安装目录里（升级或卸载程序会一起删掉），请换一个目录");
  // The time is written back in one fixed form, so hour 7 and minute 5 become 07:05. The form's
  // own `last` is dropped here; saving takes it from the stored record.
  return backup::BackupSettings{.enabled = form.enabled,
                                .time = fmt::format("{:02}:{:02}", time->hour, time->minute),
                                .keep = form.keep,
                                .dir = std::move(dir),
                                .last = std::nullopt};
}

quarn_core::Result<backup::BackupSettings> save_backup_settings(const fs::path& data_dir,
                                                                const backup::BackupSettings& form,
                                                                bool may_manage) {
  auto wanted = checked_backup_settings(form, program_folder());
  if (!wanted) return std::unexpected(std::move(wanted.error()));
  return backup::change_settings(
      data_dir, [&](backup::BackupSettings stored) -> quarn_core::Result<backup::BackupSettings> {
        backup::BackupSettings next = *wanted;
        // Carried over from the stored record, since the checked form has it empty and saving
        // would otherwise erase it.
        next.last = std::move(stored.last);
        // The folder is checked and made only when it changes.
        if (next.dir != stored.dir) {
          // Asked only for a changed folder, so a caller without the right can still change the
          // switch, the time and the count.
          if (!may_manage)
            return quarn_core::fail(ErrorKind::forbidden, manage_refusal("修改备份目录"));
          const fs::path folder = backup::backup_folder(data_dir, next);
          std::error_code ec;
          fs::create_directories(folder, ec);
          // A directory that already exists sets no error and is accepted. One that cannot be made
          // ends the change here, before the new settings are returned.
          if (ec)
            return quarn_core::fail(
                ErrorKind::invalid_input,
                fmt::format("备份目录 {} 建不了：{}", text::path_text(folder), ec.message()));
        }
        return next;
      });
}

}  // namespace halvane::settings_changes
