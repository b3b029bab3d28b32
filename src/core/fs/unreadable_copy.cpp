/*
 * Saves a file's bytes under a dated name beside it. The content is read once, then offered to one
 * candidate name after another until a write creates its file; the original is only read, so
 * replacing it is left to the caller.
 */
#include "core/fs/unreadable_copy.hpp"

#include <fmt/format.h>

#include <string>

#include "core/fs/read_file.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "core/text/path_text.hpp"

namespace quarn_core::fs {

namespace stdfs = std::filesystem;

quarn_core::Result<stdfs::path> keep_unreadable_copy(const stdfs::path& path,
                                                     const quarn_core::Clock& clock,
                                                     std::string_view log_target,
                                                     const quarn_core::WarnSink& warn) {
  auto bytes = read_whole_file(path);
  if (!bytes)
    return std::unexpected(std::move(bytes.error())
                               .context(fmt::format("读取文件失败：{}",
                                                    quarn_core::text::path_text(path))));

  // Taken once, so every candidate name carries the same time stamp and differs only in its
  // suffix.
  const auto t = clock.local_now();
  const std::string base =
      path.filename().native() + fmt::format(".bad-{:04}{:02}{:02}-{:02}{:02}{:02}", t.year,
                                             t.month, t.day, t.hour, t.minute, t.second);
  for (unsigned clash = 0;; ++clash) {
    const stdfs::path copy =
        path.parent_path() / (clash == 0 ? base : fmt::format("{}-{}", base, clash));
    // Without replace, a taken name answers false instead of being overwritten, so no separate
    // existence check is needed. Only that answer moves on to the next suffix; an error ends the
    // loop.
    auto written = write_file_atomic(copy, *bytes, false);
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written) {
      if (warn)
        warn(log_target, fmt::format("无法解析的文件 {} 已另存为 {}",
                                     quarn_core::text::path_text(path),
                                     quarn_core::text::path_text(copy)));
      return copy;
    }
  }
}

}  // namespace quarn_core::fs
