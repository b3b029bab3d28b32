#pragma once
// Showing a folder in the desktop's file browser, and starting helper
// programs that run on their own: the caller neither waits for them nor
// reads their exit status. Blocking (a spawn): asynchronous callers run it
// on their blocking pool.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarn_platform {

// The program that shows a folder in the desktop's file browser.
#if defined(__APPLE__)
inline constexpr std::string_view kFolderOpener = "open";
#else
inline constexpr std::string_view kFolderOpener = "xdg-open";
#endif

using Started = std::expected<void, std::error_code>;

// Starts `program`, found through PATH, with `args` after its name; standard
// output and error go to /dev/null, standard input is inherited and no other
// descriptor is passed on. A background thread reaps the child, so no zombie
// stays behind. The error is the system's reason it could not be started.
[[nodiscard]] Started spawn_detached(const std::string& program,
                                     const std::vector<std::string>& args);

// Starts the folder opener with `folder` as its only argument.
[[nodiscard]] Started open_path(const std::filesystem::path& folder);

}  // namespace quarn_platform
