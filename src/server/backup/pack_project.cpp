/*
 * Turns a project folder into package bytes held in memory: a package file is built on disk, read
 * back whole and unlinked, either directly or through a coroutine.
 */
#include "server/backup/pack_project.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <utility>

#include "core/async/run_blocking.hpp"
#include "server/os/read_file.hpp"
#include "server/text/path_text.hpp"

namespace halvane::backup {

quarn_core::Result<std::string> pack_project(const std::filesystem::path& data_dir,
                                             const ExportOptions& options) {
  auto package = export_package(data_dir, false, options);
  if (!package) return std::unexpected(std::move(package.error()));
  auto bytes = os::read_file(*package);
  ::unlink(package->c_str());
  if (!bytes)
    return std::unexpected(std::move(bytes.error())
                               .context(fmt::format("读取工程包 {} 失败", text::path_text(*package))));
  return bytes;
}

quarn_core::Async<quarn_core::Result<std::string>> pack_project_task(
    std::filesystem::path data_dir) {
  // The lambda borrows `data_dir` from the coroutine frame; taking the parameter by value keeps it
  // alive until the awaited call ends.
  co_return co_await quarn_core::run_guarded("打包工程异常", [&] { return pack_project(data_dir); });
}

}  // namespace halvane::backup
