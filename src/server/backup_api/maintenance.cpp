/*
 * Runs two maintenance jobs away from the event loop and turns their results into typed replies.
 * Each handler awaits a lambda that does the file system work and gives back a result, then
 * answers with either an error reply or a small record built from that result. Neither reads
 * anything from the request.
 */
#include "server/backup_api/maintenance.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "core/async/loop_thread.hpp"
#include "core/async/run_blocking.hpp"
#include "platform/open_path.hpp"
#include "server/app_state.hpp"
#include "server/backup/backup_settings.hpp"
#include "server/backup_api/refusals.hpp"
#include "server/http/error_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/logging/prune.hpp"
#include "server/text/path_text.hpp"

namespace halvane::backup_api {
namespace fs = std::filesystem;
using quarn_core::ErrorKind;

quarn_core::Async<http::Response> open_backup_dir(const AppState& state, http::Request&) {
  auto opened = co_await quarn_core::run_blocking([&state]() -> quarn_core::Result<fs::path> {
    // The settings are loaded again on each request, so the folder opened follows the settings as
    // they are stored now.
    const fs::path folder =
        backup::backup_folder(state.data_dir, backup::load_settings(state.data_dir));
    std::error_code ec;
    // A folder that already exists is not an error here, so ec is set only when the folder could
    // not be made.
    fs::create_directories(folder, ec);
    if (ec) return quarn_core::fail(fmt::format("备份目录建不了：{}", ec.message()));
    quarn_core::assert_not_on_loop("child-process spawn");
    // The opener is not waited for; the platform layer reaps it.
    if (auto started = quarn_platform::open_path(folder); !started)
      return quarn_core::fail(fmt::format("打开备份目录失败：{}", started.error().message()));
    // The path goes back to the coroutine, which shows it in the reply.
    return folder;
  });
  if (!opened) co_return http::error_reply(opened.error());
  co_return http::typed_reply(OpenedDir{.ok = true, .path = text::path_text(*opened)});
}

quarn_core::Async<http::Response> clear_logs(const AppState& state, http::Request&) {
  auto pruned = co_await quarn_core::run_guarded(
      "清理日志异常", [&state] { return logging::prune_old_logs(state.data_dir); });
  if (!pruned) co_return http::error_reply(pruned.error());
  co_return http::typed_reply(ClearedLogs{.deleted = pruned->files, .freed_bytes = pruned->bytes});
}

}  // namespace halvane::backup_api
