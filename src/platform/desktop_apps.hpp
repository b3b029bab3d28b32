#pragma once
// Desktop applications by their display name: whether one is installed and
// bringing it to the front. On Linux an application is installed when an XDG
// desktop entry names it; it is started with `gio launch` on that entry. Every
// helper program runs under a time limit. Blocking (directory walks, child
// processes): asynchronous callers run these on their blocking pool.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"

namespace quarn_platform {

inline constexpr std::chrono::milliseconds kAppHelperTimeout{std::chrono::seconds(10)};

struct AppLookup {
  // The home folder whose own applications count too; none when it is unknown.
  std::optional<std::filesystem::path> home;
  // XDG_DATA_DIRS for the system's entries, PATH for the helper programs.
  Environment env = Environment::process();
  std::chrono::milliseconds helper_timeout = kAppHelperTimeout;
};

// The folders searched for desktop entries, in order: the home's
// `.local/share/applications`, then `applications` in each folder of
// XDG_DATA_DIRS (default /usr/local/share:/usr/share).
[[nodiscard]] std::vector<std::filesystem::path> application_dirs(const AppLookup& lookup);

// The first `.desktop` file (folders walked in order, files in name order)
// whose `[Desktop Entry]` group holds `Name=<name>` exactly; none otherwise.
[[nodiscard]] std::optional<std::filesystem::path> find_desktop_entry(std::string_view name,
                                                                      const AppLookup& lookup);

[[nodiscard]] inline bool app_installed(std::string_view name, const AppLookup& lookup) {
  return find_desktop_entry(name, lookup).has_value();
}

// Whether the Codex desktop application is installed: an entry named "Codex"
// (a desktop entry carries no bundle identifier to check).
[[nodiscard]] bool codex_desktop_installed(const AppLookup& lookup);

// Starts the application's desktop entry with `gio launch`; true when gio
// could be started and exited with 0 within the time limit.
[[nodiscard]] bool open_app(std::string_view name, const AppLookup& lookup);

// `program` looked up through the PATH of `env` (an executable regular file);
// none when no folder holds it.
[[nodiscard]] std::optional<std::filesystem::path> find_program(std::string_view program,
                                                                const Environment& env);

}  // namespace quarn_platform
