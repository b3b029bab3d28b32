/*
 * Creates a folder and checks its type and owner, and builds a per-process folder name under the
 * temporary folder.
 */
#include "server/runtime/private_dir.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "server/os/os_error.hpp"
#include "server/text/path_text.hpp"

namespace halvane::runtime {

namespace fs = std::filesystem;

quarn_core::Status make_private_dir(const fs::path& dir) {
  // An existing entry is no error here; the checks below decide whether it is accepted.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(os::error(fmt::format("创建目录 {} 失败", text::path_text(dir)), errno));
  struct stat st {};
  // lstat describes a link itself, where stat would follow it and let a link to a directory pass
  // the type test.
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(os::error(fmt::format("读取目录 {} 失败", text::path_text(dir)), errno));
  if (!S_ISDIR(st.st_mode))
    return quarn_core::fail(
        fmt::format("{} 不是目录（可能是符号链接或文件）", text::path_text(dir)));
  if (st.st_uid != ::geteuid())
    return quarn_core::fail(fmt::format("目录 {} 不属于当前用户", text::path_text(dir)));
  return {};
}

fs::path history_fallback_dir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  // With no usable temporary folder, process 4242 gets /tmp/halvane-hist-fallback-4242.
  if (ec) tmp = "/tmp";
  return tmp / fmt::format("halvane-hist-fallback-{}", ::getpid());
}

}  // namespace halvane::runtime
