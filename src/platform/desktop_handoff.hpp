#pragma once
// Handing text and links to the desktop: the clipboard, the URL opener and
// opening an application by its bundle identifier. Each helper program is
// found through the PATH of the environment given, runs under a time limit
// with its output discarded, and may leave what it started running (a
// clipboard owner, an opened window). Only the Linux tools are built here;
// macOS has pbcopy and `open` / `open -b` in their place. Blocking (child
// processes): asynchronous callers run these on their blocking pool.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/desktop_apps.hpp"
#include "platform/environment.hpp"

namespace quarn_platform {

// The keys that paste on this system, as the user is told to press them.
#if defined(__APPLE__)
inline constexpr std::string_view kPasteKey = "⌘V";
#else
inline constexpr std::string_view kPasteKey = "Ctrl+V";
#endif

[[nodiscard]] inline std::string_view paste_key() { return kPasteKey; }

// Runs `program` (looked up through the PATH of `env`) with `args`, the text
// on its standard input when given, output discarded; true when it could be
// started and exited with 0 within `timeout`. Processes it leaves behind are
// not ended.
[[nodiscard]] bool run_handoff(std::string_view program, const std::vector<std::string>& args,
                               const std::optional<std::string>& input, const Environment& env,
                               std::chrono::milliseconds timeout);

// The clipboard tool of the session: `wl-copy` under Wayland (WAYLAND_DISPLAY
// set), else `xclip -selection clipboard` under X (DISPLAY set); false with
// neither, or when the tool fails.
[[nodiscard]] bool copy_text(std::string_view text, const Environment& env = Environment::process(),
                             std::chrono::milliseconds timeout = kAppHelperTimeout);

// `xdg-open <url>`; true when it exited with 0.
[[nodiscard]] bool open_url(std::string_view url, const Environment& env = Environment::process(),
                            std::chrono::milliseconds timeout = kAppHelperTimeout);

// `xdg-open <url>` sharing this process's standard streams, waited for
// without a limit (a person at a shell is watching it): its wait status, or
// the reason it could not be started. For the command-line client, whose
// user reads what the opener says.
[[nodiscard]] std::expected<int, std::error_code> open_url_attached(
    std::string_view url, const Environment& env = Environment::process());

// A desktop entry carries no bundle identifier: the application of that
// display name is opened instead (open_app).
[[nodiscard]] bool open_bundle(std::string_view app_name, const AppLookup& lookup);

}  // namespace quarn_platform
