/*
 * Turns the settings file into a start-up value, with any warning returned for the caller to log.
 * The loader reads the text, checks it as UTF-8 and then as JSON, and stops at the first failure.
 * The start-up function replaces such a failure by the defaults.
 */
#include "server/runtime/collect_config_source.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/json/reader.hpp"
#include "core/text/utf8.hpp"
#include "server/os/os_error.hpp"
#include "server/os/read_file.hpp"
#include "server/text/path_text.hpp"

namespace halvane::runtime {

namespace fs = std::filesystem;

quarn_core::Result<CollectConfig> load_collect_config(const fs::path& path) {
  auto text = os::read_file(path);
  if (!text) return std::unexpected(os::error(text.error()));
  if (!quarn_core::text::is_valid_utf8(*text))
    return quarn_core::fail("stream did not contain valid UTF-8");
  // Only the JSON itself is checked until the settings reader exists; the
  // defaults stand for whatever the file holds.
  if (auto parsed = quarn_core::json::parse(*text); !parsed)
    return quarn_core::fail(parsed.error().message());
  return CollectConfig{};
}

StartupCollectConfig startup_collect_config(const fs::path& path) {
  std::error_code ec;
  // The error code is not looked at: a failed query gives false and so counts as no file, without
  // a warning.
  if (!fs::is_regular_file(path, ec)) return {};
  auto loaded = load_collect_config(path);
  if (!loaded) {
    return {CollectConfig{},
            fmt::format("采集配置文件 {} 无法解析，回退到默认仿真模式", text::path_text(path))};
  }
  return {std::move(*loaded), std::nullopt};
}

}  // namespace halvane::runtime
