#include "server/backup_api/backup_config.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/text/white_space.hpp"
#include "platform/exe_path.hpp"
#include "server/app_state.hpp"
#include "server/backup/backup_due.hpp"
#include "server/backup/settings_change.hpp"
#include "server/backup_api/refusals.hpp"
#include "server/http/error_body.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/peer/local_request.hpp"
#include "server/text/path_text.hpp"

namespace halvane::backup_api {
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
  if (!exe || !exe->has_parent_path() || exe->parent_path() == *exe) return std::nullopt;
  return exe->parent_path();
}

}  // namespace

bool path_within(const fs::path& path, const fs::path& folder) {
  const auto inner = named_parts(path);
  const auto outer = named_parts(folder);
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i)
    if (inner[i] != outer[i]) return false;
  return true;
}

quarn_core::Result<backup::BackupSettings> checked_settings(
    const backup::BackupSettings& body, const std::optional<fs::path>& program_folder) {
  const auto time = backup::parse_time_of_day(body.time);
  if (!time)
    return quarn_core::fail(ErrorKind::invalid_input,
                            "备份时间格式应为 HH:MM（例如 00:00、23:30）");
  if (body.keep < 1 || body.keep > 90)
    return quarn_core::fail(ErrorKind::invalid_input, "保留份数应在 1 到 90 之间");
  std::optional<std::string> dir;
  if (body.dir) {
    const auto trimmed = quarn_core::text::trim_white_space(*body.dir);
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
  return backup::BackupSettings{.enabled = body.enabled,
                                .time = fmt::format("{:02}:{:02}", time->hour, time->minute),
                                .keep = body.keep,
                                .dir = std::move(dir),
                                .last = std::nullopt};
}

quarn_core::Async<http::Response> put_backup_config(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<backup::BackupSettings>(request);
  if (!body) co_return std::move(body.error());
  if (!peer::is_local_request(request.headers()))
    co_return http::error_reply(
        quarn_core::Error(ErrorKind::forbidden, std::string(kConfigNotLocal)));
  auto wanted = checked_settings(*body, program_folder());
  if (!wanted) co_return http::error_reply(wanted.error());

  const auto& headers = request.headers();
  auto saved = co_await quarn_core::run_blocking([&] {
    return backup::change_settings(
        state.data_dir,
        [&](backup::BackupSettings stored) -> quarn_core::Result<backup::BackupSettings> {
          backup::BackupSettings next = *wanted;
          next.last = std::move(stored.last);
          // The folder is checked and made only when it changes.
          if (next.dir != stored.dir) {
            if (auto local = peer::local_manage_check(state.run_mode, headers); !local)
              return quarn_core::fail(ErrorKind::forbidden, manage_refusal("修改备份目录"));
            const fs::path folder = backup::backup_folder(state.data_dir, next);
            std::error_code ec;
            fs::create_directories(folder, ec);
            if (ec)
              return quarn_core::fail(
                  ErrorKind::invalid_input,
                  fmt::format("备份目录 {} 建不了：{}", text::path_text(folder), ec.message()));
          }
          return next;
        });
  });
  if (!saved) co_return http::error_reply(full_text(saved.error()));
  co_return http::typed_reply(*saved);
}

}  // namespace halvane::backup_api
