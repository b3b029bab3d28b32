/*
 * Puts fixed wording around failures from lower layers. The Result and Status helpers hand a
 * success back unchanged, so a caller can wrap a call directly without testing it first.
 */
#include "server/error_text.hpp"

#include <fmt/format.h>

#include <utility>

#include "server/text/path_text.hpp"

namespace halvane {

std::optional<std::string> format_label_with_id(
    const std::optional<quarn_core::channel::ChannelConfig>& channel) {
  if (!channel) return std::nullopt;
  // A channel named Main with id c1 gives 「Main」(c1).
  return fmt::format("「{}」({})", channel->name, channel->id);
}

quarn_core::Result<std::string> read_config_context(quarn_core::Result<std::string> read,
                                                    const std::filesystem::path& path) {
  // The path is turned into text only on failure, so a successful read pays nothing for the
  // message.
  if (read) return read;
  return std::unexpected(
      std::move(read.error()).context(fmt::format("读取配置失败：{}", text::path_text(path))));
}

quarn_core::Status save_failed_context(quarn_core::Status written,
                                       const std::filesystem::path& path) {
  if (written) return written;
  // The error is moved into its new context, which keeps the original cause beneath the added
  // text.
  return std::unexpected(
      std::move(written.error()).context(fmt::format("保存 {} 失败", text::path_text(path))));
}

quarn_core::Error http_client_build_context(quarn_core::Error failure) {
  return std::move(failure).context("建 HTTP 客户端失败");
}

}  // namespace halvane
