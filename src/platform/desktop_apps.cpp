/*
 * Maps a display name to a desktop entry by reading the entries' text, and launches what it finds.
 * application_dirs gives the folders in order of precedence, desktop_files lists each one sorted,
 * and the first file that entry_names accepts ends the search. Nothing is cached, so each lookup
 * walks the disk again.
 */
#include "platform/desktop_apps.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "platform/child_process.hpp"

namespace quarn_platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultDataDirs = "/usr/local/share:/usr/share";

// Stripping \r as well lets files with CRLF line ends match, since getline removes only the
// newline.
std::string_view trim_blanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// Empty parts are dropped: "/a::/b" gives "/a" and "/b", as start moves from 0 to 3, 4 and then 7,
// past the size of 6, which ends the loop.
std::vector<std::string> split_colons(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const auto end = std::min(s.find(':', start), s.size());
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Whether the `[Desktop Entry]` group of the file names the application. Other
// groups (`[Desktop Action x]`) and localised keys (`Name[de]=`) do not count.
bool entry_names(const fs::path& file, std::string_view name) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  bool in_main_group = false;
  std::string line;
  while (std::getline(in, line)) {
    const auto text = trim_blanks(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.front() == '[') {
      in_main_group = text == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim_blanks(text.substr(0, eq)) == "Name" && trim_blanks(text.substr(eq + 1)) == name)
      return true;
  }
  return false;
}

// The `.desktop` files below `dir`, in name order; an unreadable folder has none.
std::vector<fs::path> desktop_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A separate error code, so that a file whose type cannot be read is skipped rather than
    // ending the walk, as an error in ec does.
    std::error_code type_ec;
    if (it->path().extension() == ".desktop" && it->is_regular_file(type_ec)) out.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the same entry win each time when several share
  // a name.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<fs::path> application_dirs(const AppLookup& lookup) {
  std::vector<fs::path> dirs;
  if (lookup.home && !lookup.home->empty()) dirs.push_back(*lookup.home / ".local/share/applications");
  const auto data_dirs = lookup.env.text("XDG_DATA_DIRS");
  for (const auto& d : split_colons(data_dirs ? std::string_view(*data_dirs) : kDefaultDataDirs))
    dirs.push_back(fs::path(d) / "applications");
  return dirs;
}

std::optional<fs::path> find_desktop_entry(std::string_view name, const AppLookup& lookup) {
  // An empty name would otherwise match an entry whose line is a bare "Name=".
  if (name.empty()) return std::nullopt;
  for (const auto& dir : application_dirs(lookup))
    for (const auto& file : desktop_files(dir))
      if (entry_names(file, name)) return file;
  return std::nullopt;
}

bool codex_desktop_installed(const AppLookup& lookup) { return app_installed("Codex", lookup); }

std::optional<fs::path> find_program(std::string_view program, const Environment& env) {
  if (program.empty() || program.find('/') != std::string_view::npos) return std::nullopt;
  const auto path = env.raw("PATH");
  if (!path) return std::nullopt;
  for (const auto& dir : split_colons(*path)) {
    const auto candidate = fs::path(dir) / program;
    std::error_code ec;
    // A folder can pass the X_OK test too, hence the check for a regular file.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

bool open_app(std::string_view name, const AppLookup& lookup) {
  const auto entry = find_desktop_entry(name, lookup);
  if (!entry) return false;
  const auto gio = find_program("gio", lookup.env);
  if (!gio) return false;
  ChildOptions options;
  options.timeout = lookup.helper_timeout;
  options.capture = 4096;
  const auto run = run_child({gio->string(), "launch", entry->string()}, options);
  // exit_code is empty when a signal ended gio, and an empty optional does not equal 0, so that
  // counts as failure.
  return run && run->end == ChildRun::End::exited && run->exit_code == 0;
}

}  // namespace quarn_platform
