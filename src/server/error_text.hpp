#pragma once
// Fixed wording for common failures. Each wraps the underlying error so that
// its outermost message is the fixed text and the error stays beneath it as
// the cause; replies show the outermost message only. Paths appear as text,
// invalid UTF-8 replaced by U+FFFD.

#include <filesystem>
#include <optional>
#include <string>

#include "core/channel/config.hpp"
#include "core/error.hpp"

namespace halvane {

// "「{name}」({id})", or nothing without a channel.
[[nodiscard]] std::optional<std::string> format_label_with_id(
    const std::optional<quarn_core::channel::ChannelConfig>& channel);

// A failed read of a text file under "读取配置失败：{path}"; the text unchanged.
[[nodiscard]] quarn_core::Result<std::string> read_config_context(
    quarn_core::Result<std::string> read, const std::filesystem::path& path);

// A failed write of a file under "保存 {path} 失败".
[[nodiscard]] quarn_core::Status save_failed_context(quarn_core::Status written,
                                                     const std::filesystem::path& path);

// A failure to build an HTTP client under "建 HTTP 客户端失败".
[[nodiscard]] quarn_core::Error http_client_build_context(quarn_core::Error failure);

}  // namespace halvane
