#pragma once
// The files of a plugin's page and its icon, as the console's frame and plugin
// cards load them. Only the folder of the page's entry is served, never the
// rest of the plugin, nothing a symbolic link leads to outside the plugin's
// folder, and a file is refused by its size before it is read.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/async/async.hpp"
#include "core/error.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::plugins_api {

inline constexpr std::uint64_t kMaxUiFileBytes = 20'971'520;
inline constexpr std::uint64_t kMaxIconBytes = 524'288;

// The page may run its own scripts but reach nothing beyond its own files: no
// network, no frames, no form posts; only the console may frame it.
inline constexpr std::string_view kPagePolicy =
    "sandbox allow-scripts allow-forms allow-modals allow-downloads allow-popups; "
    "default-src 'none'; script-src 'self' 'unsafe-inline' 'unsafe-eval' blob:; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
    "media-src 'self' data: blob:; worker-src blob:; connect-src 'none'; frame-src 'none'; "
    "form-action 'none'; base-uri 'none'; frame-ancestors 'self'";
// An SVG icon opened on its own runs no script.
inline constexpr std::string_view kIconPolicy = "default-src 'none'; style-src 'unsafe-inline'";

inline constexpr std::string_view kPluginDisabledPage = "插件已停用";

// The content type by the text after the last "." (ASCII case ignored);
// octet-stream for anything not in the table.
[[nodiscard]] std::string_view mime_for(std::string_view path);

struct ServedFile {
  std::string bytes;
  std::string_view content_type;
};

// A file route says nothing about why it refused, except for the page of a
// disabled plugin: `shown` makes the error's message the reply's body.
struct FileRefusal {
  quarn_core::Error error;
  bool shown = false;
};

using FileOutcome = std::expected<ServedFile, FileRefusal>;

// One file of the page's folder; an empty `path` (or one of only "/") is the
// entry file. Every refusal is of kind not_found.
[[nodiscard]] quarn_core::Async<FileOutcome> serve_ui_file(const AppState& state, std::string id,
                                                           std::string path);

// The plugin's icon, also of a disabled plugin; never shown refusals.
[[nodiscard]] quarn_core::Async<FileOutcome> icon_file(const AppState& state, std::string id);

}  // namespace halvane::plugins_api
