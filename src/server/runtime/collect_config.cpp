/*
 * Keeps the collection settings in a JSON file, with one decoding path shared by reading, checking
 * and saving. Bytes are decoded and then normalised by a single helper, so the text check applies
 * the same test as a load from disk. Loading turns a failure into defaults and a warning, while
 * the plain read hands it to its caller. Saving reads what is in place first, to learn whether it
 * must be copied aside before it is replaced.
 */
#include "server/runtime/collect_config.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <utility>

#include "core/record/read.hpp"
#include "core/record/write.hpp"
#include "server/logging/init.hpp"
#include "server/os/os_error.hpp"
#include "server/os/read_file.hpp"
#include "core/fs/unreadable_copy.hpp"
#include "server/logging/warn_sink.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "server/text/path_text.hpp"

namespace halvane::runtime {

namespace fs = std::filesystem;

namespace {

// The error-code overload does not throw on a failed query but gives false, the same answer as for
// a missing file or a directory.
bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

fs::path collect_config_path(const fs::path& data_dir) {
  return data_dir / "project" / "collect.json";
}

namespace {

// Decoded and normalised; `where` names the source in a decode failure.
quarn_core::Result<CollectConfig> decode_collect_config(std::string_view bytes,
                                                        std::string_view where) {
  auto decoded = quarn_core::record::from_text<CollectConfig>(bytes);
  if (!decoded)
    return std::unexpected(
        decoded.error().to_error().context(fmt::format("解析采集配置失败：{}", where)));
  auto normal = std::move(*decoded).normalized();
  if (!normal) return std::unexpected(normal.error().to_error());
  return std::move(*normal);
}

}  // namespace

quarn_core::Result<CollectConfig> read_collect_config(const fs::path& file) {
  const std::string where = text::path_text(file);
  auto bytes = os::read_file(file);
  if (!bytes)
    return std::unexpected(
        std::move(bytes.error()).context(fmt::format("读取采集配置失败：{}", where)));
  return decode_collect_config(*bytes, where);
}

std::string collect_config_text(const CollectConfig& settings) {
  std::string body = quarn_core::record::to_pretty(settings);
  body.push_back('\n');
  return body;
}

bool collect_config_text_loads(std::string_view bytes) {
  // Only success counts here; the source name would go into an error text that is dropped.
  return decode_collect_config(bytes, "").has_value();
}

CollectConfig load_collect_config(const fs::path& data_dir) {
  const fs::path file = collect_config_path(data_dir);
  if (!regular_file_at(file)) return {};
  auto settings = read_collect_config(file);
  if (settings) return std::move(*settings);
  logging::logger("halvane::runtime")
      .warn("采集配置文件 {} 无法解析，回退到默认仿真模式", text::path_text(file));
  return {};
}

quarn_core::Status save_collect_config(const fs::path& data_dir, const CollectConfig& settings,
                                       const quarn_core::Clock& clock) {
  const fs::path file = collect_config_path(data_dir);
  const fs::path dir = file.parent_path();
  std::error_code ec;
  // Directories already there are not an error, so later saves pass too. Without this step the
  // first write would have no `project` directory to go into.
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        os::error(fmt::format("创建配置目录失败：{}", text::path_text(dir)), ec.value()));

  const std::string body = collect_config_text(settings);

  // Built once because two steps can fail under this heading: setting the old file aside and
  // writing the new one.
  const std::string save_failed = fmt::format("保存采集配置失败：{}", text::path_text(file));
  // A file the start-up would refuse still holds what the user wrote; keep it
  // before it is replaced.
  if (regular_file_at(file) && !read_collect_config(file)) {
    // Reached also when the old file cannot be read at all, since the test above takes any
    // failure, not just bad JSON.
    auto copy = quarn_core::fs::keep_unreadable_copy(file, clock, "halvane::project",
                                                     logging::warn_sink());
    if (!copy) return std::unexpected(std::move(copy.error()).context(save_failed));
  }

  auto written = quarn_core::fs::write_file_atomic(file, body, true);
  if (!written) return std::unexpected(std::move(written.error()).context(save_failed));
  return {};
}

}  // namespace halvane::runtime
