/*
 * Loads and saves the backup settings and works out where backups go. Loading turns every problem
 * into default settings, while saving reports failures to its caller. Because a damaged file loads
 * as defaults, a later save would wipe out its content, so save_settings tests the file in place
 * again and sets a copy aside first.
 */
#include "server/backup/backup_settings.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "core/fs/unreadable_copy.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "core/record/read.hpp"
#include "core/record/write.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "server/backup/log_target.hpp"
#include "server/logging/init.hpp"
#include "server/logging/warn_sink.hpp"
#include "server/os/os_error.hpp"
#include "server/os/read_file.hpp"
#include "server/text/path_text.hpp"

namespace halvane::backup {

namespace fs = std::filesystem;

namespace {

// The file's text, or nothing when it is missing or cannot be read as text.
std::optional<std::string> settings_text(const fs::path& file) {
  auto bytes = os::read_file(file);
  if (!bytes || !quarn_core::text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

fs::path settings_path(const fs::path& data_dir) { return data_dir / "backup.json"; }

BackupSettings load_settings(const fs::path& data_dir) {
  const fs::path file = settings_path(data_dir);
  const auto text = settings_text(file);
  // Returns defaults without a log line, unlike the decoding failure below. They have `enabled`
  // set, so a data directory with no settings file still gets daily backups.
  if (!text) return {};
  auto decoded = quarn_core::record::from_text<BackupSettings>(*text);
  if (!decoded) {
    logging::logger(kLogTarget)
        .warn("备份设置 {} 解析失败，按默认值处理：{}", text::path_text(file),
              decoded.error().text());
    return {};
  }
  return std::move(*decoded);
}

quarn_core::Status save_settings(const fs::path& data_dir, const BackupSettings& settings,
                                 const quarn_core::Clock& clock) {
  std::error_code ec;
  // A directory that already exists is not an error here; `ec` is set only when it could not be
  // made.
  fs::create_directories(data_dir, ec);
  if (ec) return quarn_core::fail(fmt::format("创建数据目录失败：{}", os::error_text(ec.value())));

  std::string body = quarn_core::record::to_pretty(settings);
  body.push_back('\n');

  const fs::path file = settings_path(data_dir);
  // What the user wrote into a file that no longer decodes is kept before
  // the defaults replace it.
  if (const auto bytes = os::read_file(file);
      bytes && (!quarn_core::text::is_valid_utf8(*bytes) ||
                !quarn_core::record::from_text<BackupSettings>(*bytes))) {
    auto copy = quarn_core::fs::keep_unreadable_copy(file, clock, kLogTarget,
                                                     logging::warn_sink());
    // Stops before the write, so the user's file stays in place when it could not be copied.
    if (!copy) return std::unexpected(std::move(copy.error()));
  }

  auto written = quarn_core::fs::write_file_atomic(file, body, true);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

fs::path backup_folder(const fs::path& data_dir, const BackupSettings& settings) {
  if (settings.dir) {
    const std::string_view dir = quarn_core::text::trim(*settings.dir);
    // The path is used as written: a relative `dir` is not joined to `data_dir` and resolves
    // against the process's working directory. A value of only blanks falls through to the default
    // folder.
    if (!dir.empty()) return fs::path(std::string(dir));
  }
  return data_dir / "backups";
}

}  // namespace halvane::backup
