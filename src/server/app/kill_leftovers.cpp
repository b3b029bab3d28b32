/*
 * Deletes temporary files that a killed process left below the data folder and in the backup
 * folder. Such names carry the writer's process id: leftover_pid, spool_leftover_pid and
 * export_leftover_pid read it out, and is_stale asks the ProcessProbe whether that process is gone
 * or its id now belongs to a later one. remove_kill_leftovers picks the folders and the name rule
 * for each, and sweep_folder lists and unlinks. A file whose state cannot be determined is kept.
 */
#include "server/app/kill_leftovers.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "server/backup/backup_settings.hpp"
#include "server/backup/export_package.hpp"
#include "server/http/body.hpp"
#include "server/logging/init.hpp"
#include "server/text/path_text.hpp"

namespace halvane::app {

namespace fs = std::filesystem;

namespace {

// A writer may still be finishing a file it began just before the process
// now holding its id started: times this close count as the same moment.
constexpr std::int64_t kSlackNs = 2'000'000'000;

// An empty string is refused, so a name with nothing after its dash, such as "4711-", does not
// match.
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<pid_t> pid_of(std::string_view digits) {
  if (!all_digits(digits)) return std::nullopt;
  long v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A number too long for `long` sets ec and is refused. Zero is refused because kill() takes 0 as
  // the caller's own process group, which would look alive.
  if (ec != std::errc{} || end != digits.data() + digits.size() || v <= 0) return std::nullopt;
  return static_cast<pid_t>(v);
}

// "<pid>-<n>" at the end of `rest` after its last dot; `rest` keeps what
// lies before that dot.
std::optional<pid_t> take_pid_dash_n(std::string_view& rest) {
  const auto dot = rest.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view tail = rest.substr(dot + 1);
  const auto dash = tail.find('-');
  if (dash == std::string_view::npos || !all_digits(tail.substr(dash + 1))) return std::nullopt;
  const auto pid = pid_of(tail.substr(0, dash));
  // For "project-x.quarn.zip.4711-3" the result is 4711 and `rest` becomes "project-x.quarn.zip".
  // On a mismatch `rest` stays as it was.
  if (pid) rest = rest.substr(0, dot);
  return pid;
}

// The one start-time reading that /proc gives to the clock tick: the boot
// time in seconds plus the process's start in ticks since boot.
std::optional<std::int64_t> proc_started_ns(pid_t pid) {
  std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat_file, line)) return std::nullopt;
  // The command name is in parentheses and may hold spaces; fields after it
  // are plain. starttime is field 22: 19 fields after the name's come first.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int i = 0; i < 19 && fields >> field; ++i) {
  }
  long long ticks = 0;
  if (!(fields >> ticks) || ticks < 0) return std::nullopt;
  std::ifstream proc_stat("/proc/stat");
  // Stays -1 when no btime line is found, and the start time is then unknown instead of being
  // counted from 1970.
  long long boot = -1;
  while (std::getline(proc_stat, line)) {
    if (line.starts_with("btime ")) boot = std::stoll(line.substr(6));
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (boot < 0 || hz <= 0) return std::nullopt;
  // Whole seconds and leftover ticks are converted apart to keep the fraction: with boot 1000, hz
  // 100 and 12345 ticks this is 1123 s plus 45 * 10,000,000 ns, so 1123.45 s.
  return (boot + ticks / hz) * 1'000'000'000LL + (ticks % hz) * (1'000'000'000LL / hz);
}

std::optional<std::int64_t> modified_ns(const fs::path& p) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link with a matching name counts as no plain file
  // and is left alone.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

bool is_stale(const fs::path& file, pid_t pid, const ProcessProbe& probe) {
  const auto modified = modified_ns(file);
  if (!modified) return false;  // gone meanwhile, or not a plain file
  if (!probe.alive(pid)) return true;
  const auto started = probe.started_ns(pid);
  // A live process did not write a file that is clearly older than itself. With the file at 100 s,
  // a start at 101 s keeps it (102 < 101 is false) and a start at 103 s makes it stale. An unknown
  // start time keeps the file.
  return started && *modified + kSlackNs < *started;
}

using PidOfName = std::optional<pid_t> (*)(std::string_view);

void sweep_folder(const fs::path& folder, const ProcessProbe& probe,
                  std::vector<fs::path>& removed, PidOfName pid_of_name = leftover_pid) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  // Names are collected first and unlinked after closedir, because readdir need not give a
  // consistent listing while entries are being removed.
  std::vector<fs::path> found;
  while (const dirent* e = ::readdir(dir)) {
    const auto pid = pid_of_name(e->d_name);
    if (pid && is_stale(folder / e->d_name, *pid, probe)) found.push_back(folder / e->d_name);
  }
  ::closedir(dir);
  for (const fs::path& file : found) {
    // A file that cannot be unlinked is passed over without a message and is missing from the
    // count; the next run finds it again.
    if (::unlink(file.c_str()) == 0) removed.push_back(file);
  }
}

std::vector<fs::path> screen_folders(const fs::path& screens) {
  std::vector<fs::path> out;
  DIR* dir = ::opendir(screens.c_str());
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const fs::path folder = screens / name;
    // Symbolic links to folders are left out, so the sweep does not follow them out of the screens
    // folder.
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(folder);
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::optional<pid_t> leftover_pid(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  std::string_view rest = name.substr(1);
  if (rest.ends_with(".tmp")) {
    rest.remove_suffix(4);
    const auto n_dot = rest.rfind('.');
    // For ".a.json.4711.2.tmp" this checks the counter 2, and the part before it then ends in the
    // process id 4711. A name with nothing ahead of the id is refused.
    if (n_dot == std::string_view::npos || !all_digits(rest.substr(n_dot + 1))) return std::nullopt;
    rest = rest.substr(0, n_dot);
    const auto pid_dot = rest.rfind('.');
    if (pid_dot == std::string_view::npos || pid_dot == 0) return std::nullopt;
    return pid_of(rest.substr(pid_dot + 1));
  }
  if (rest.ends_with(".pending")) {
    rest.remove_suffix(8);
    const auto pid = take_pid_dash_n(rest);
    if (!pid || !rest.starts_with("project-") || !rest.ends_with(".quarn.zip")) return std::nullopt;
    return pid;
  }
  if (rest.ends_with(".part")) {
    rest.remove_suffix(5);
    // Only the last id counts: "project-x.quarn.zip.4711-3.pending.4712-1" gives 4712, the writer
    // of the part file, and leaves a rest that ends in ".pending".
    const auto pid = take_pid_dash_n(rest);
    // The writer's target: a package, or the pending name of a backup.
    if (!pid || !(rest.ends_with(".quarn.zip") || rest.ends_with(".pending"))) return std::nullopt;
    return pid;
  }
  return std::nullopt;
}

std::optional<pid_t> spool_leftover_pid(std::string_view name) {
  if (!name.starts_with(http::kSpoolFilePrefix)) return std::nullopt;
  const std::string_view rest = name.substr(http::kSpoolFilePrefix.size());
  // After the prefix come the id, a dash and exactly six characters: "4711-aB3xY9" gives 4711.
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || rest.size() - dash - 1 != 6) return std::nullopt;
  return pid_of(rest.substr(0, dash));
}

std::optional<pid_t> export_leftover_pid(std::string_view name) {
  for (const auto& [prefix, suffix] : {std::pair<std::string_view, std::string_view>{"export-", ".quarn.zip"},
                                       {"db-", ".sqlite"}}) {
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const std::string_view middle =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const auto dash = middle.find('-');
    // "export-4711-2.quarn.zip" leaves "4711-2" and gives 4711. A name with the right prefix and
    // suffix but another middle is refused here and does not go on to leftover_pid.
    if (dash == std::string_view::npos || !all_digits(middle.substr(dash + 1))) return std::nullopt;
    return pid_of(middle.substr(0, dash));
  }
  return leftover_pid(name);
}

fs::path upload_temp_dir(const fs::path& data_dir) { return data_dir / kUploadTempFolder; }

ProcessProbe system_process_probe() {
  // Signal 0 delivers nothing and only tests whether the process exists. EPERM means that it
  // exists but may not be signalled, so it counts as alive.
  return ProcessProbe{
      .alive = [](pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; },
      .started_ns = proc_started_ns,
  };
}

std::uint64_t remove_kill_leftovers(const fs::path& data_dir, const ProcessProbe& probe) {
  std::vector<fs::path> folders = {data_dir, data_dir / "project", data_dir / "project" / "screens",
                                   data_dir / "pending-plans"};
  for (const fs::path& screen : screen_folders(data_dir / "project" / "screens")) {
    folders.push_back(screen);
    folders.push_back(screen / "backups");
  }
  // The settings decide where backups go, so this folder may already be in the list; it is added
  // only when its path is not there yet.
  const fs::path backups = backup::backup_folder(data_dir, backup::load_settings(data_dir));
  if (std::find(folders.begin(), folders.end(), backups) == folders.end())
    folders.push_back(backups);

  std::vector<fs::path> removed;
  for (const fs::path& folder : folders) sweep_folder(folder, probe, removed);
  for (const fs::path& folder : {upload_temp_dir(data_dir), data_dir / "plugins" / ".staging"})
    sweep_folder(folder, probe, removed, spool_leftover_pid);
  // This folder gets the widest rule, since export_leftover_pid also accepts the dotted names of
  // leftover_pid.
  sweep_folder(backup::export_temp_dir(data_dir), probe, removed, export_leftover_pid);
  if (!removed.empty())
    logging::logger("halvane").warn("已清理上次异常退出留下的 {} 个临时文件（如 {}）",
                                     removed.size(), text::path_text(removed.front()));
  return removed.size();
}

}  // namespace halvane::app
