#include "server/project/unreadable_copy.hpp"

#include <fmt/format.h>

#include "server/logging/init.hpp"
#include "server/os/read_file.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "server/text/path_text.hpp"

namespace halvane::project {

namespace fs = std::filesystem;

quarn_core::Result<fs::path> keep_unreadable_copy(const fs::path& path,
                                                  const quarn_core::Clock& clock) {
  return keep_unreadable_copy(
      path, clock, [](const std::string& m) { logging::logger("halvane::project").warn("{}", m); });
}

quarn_core::Result<fs::path> keep_unreadable_copy(const fs::path& path,
                                                  const quarn_core::Clock& clock,
                                                  const WarningSink& warn) {
  auto bytes = os::read_file(path);
  if (!bytes)
    return std::unexpected(
        std::move(bytes.error()).context(fmt::format("读取文件失败：{}", text::path_text(path))));

  const auto t = clock.local_now();
  const std::string base =
      path.filename().native() + fmt::format(".bad-{:04}{:02}{:02}-{:02}{:02}{:02}", t.year,
                                             t.month, t.day, t.hour, t.minute, t.second);
  for (unsigned clash = 0;; ++clash) {
    const fs::path copy =
        path.parent_path() / (clash == 0 ? base : fmt::format("{}-{}", base, clash));
    auto written = quarn_core::fs::write_file_atomic(copy, *bytes, false);
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written) {
      warn(fmt::format("无法解析的文件 {} 已另存为 {}", text::path_text(path),
                       text::path_text(copy)));
      return copy;
    }
  }
}

}  // namespace halvane::project
