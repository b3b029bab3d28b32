/*
 * Answers questions about a manifest that has already been read: which command starts on a given
 * system, how the page path splits, which extension points are in use, and how versions, home
 * pages and relative paths are judged. The functions keep no state, and bad input gives none,
 * false or a 0 part rather than an error. Paths are judged as text, except that command_is_bundled
 * asks the file system about a bare name and so must stay off a loop thread.
 */
#include "plugins/manifest/manifest.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "core/async/loop_thread.hpp"
#include "core/record/write.hpp"
#include "core/text/white_space.hpp"
#include "core/url/web_url.hpp"

namespace quarn_plugins::manifest {

StartCommand RunSpec::for_current_os(Os os) const {
  const std::optional<RunOverride>* chosen = nullptr;
  switch (os) {
    case Os::windows:
      chosen = &windows;
      break;
    case Os::macos:
      chosen = &macos;
      break;
    case Os::linux:
      chosen = &linux;
      break;
  }
  // An override that is not set, or an `os` outside the three cases, falls back to the base
  // command and arguments.
  if (chosen == nullptr || !chosen->has_value()) return {command, args};
  const RunOverride& o = **chosen;
  // With a base of `python3 main.py`, an override `py` without args starts `py main.py`, while one
  // with an empty list starts plain `py`.
  return {o.command, o.args ? *o.args : args};
}

std::optional<UiSplit> UiSpec::split() const {
  // ` web\index.html ` gives folder `web` and file `index.html`. `index.html` has no slash and
  // gives none, as do `/index.html` (empty folder) and `web/` (empty file).
  std::string entry_text(quarn_core::text::trim(entry));
  std::ranges::replace(entry_text, '\\', '/');
  const std::size_t last = entry_text.rfind('/');
  if (last == std::string::npos) return std::nullopt;
  std::string_view folder = std::string_view(entry_text).substr(0, last);
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  std::string file = entry_text.substr(last + 1);
  if (folder.empty() || file.empty()) return std::nullopt;
  return UiSplit{std::string(folder), std::move(file)};
}

std::vector<std::string> Manifest::extension_points() const {
  std::vector<std::string> out;
  // A manifest mapped from the foreign form keeps its tool names in `compat` and leaves `tools`
  // empty, so having a program is enough to count here.
  if (!tools.empty() || (compat && run)) out.emplace_back("tools");
  if (!skills.empty()) out.emplace_back("skills");
  if (!provides.ask.empty()) out.emplace_back("ask");
  if (provides.driver) out.emplace_back("driver");
  if (ui || (compat && compat->ui_tool)) out.emplace_back("ui");
  if (compat && compat->service) out.emplace_back("service");
  return out;
}

void add_report_parts(quarn_core::json::Object& report, const Manifest& manifest) {
  namespace record = quarn_core::record;
  if (manifest.run) report.insert_or_assign("run", record::to_value(*manifest.run));
  report.insert_or_assign("provides", record::to_value(manifest.provides));
  if (manifest.ui) report.insert_or_assign("ui", record::to_value(*manifest.ui));
}

std::vector<std::uint64_t> version_parts(std::string_view version) {
  // `1.2.10-beta.1` is cut to `1.2.10` and gives 1, 2, 10; an empty text still gives one part, 0.
  version = version.substr(0, version.find_first_of("-+"));
  std::vector<std::uint64_t> parts;
  while (true) {
    const std::size_t dot = version.find('.');
    const std::string_view piece = version.substr(0, dot);
    std::uint64_t n = 0;
    const bool digits =
        !piece.empty() && std::ranges::all_of(piece, [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      // from_chars leaves n untouched and reports out-of-range past 64 bits.
      const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
      if (ec != std::errc() || end != piece.data() + piece.size()) n = 0;
    }
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts;
}

std::strong_ordering version_cmp(std::string_view a, std::string_view b) {
  const std::vector<std::uint64_t> pa = version_parts(a);
  const std::vector<std::uint64_t> pb = version_parts(b);
  // Parts compare as numbers, so 1.10.0 is above 1.9.9; 1.2 is below 1.2.0 because it is a prefix.
  return std::lexicographical_compare_three_way(pa.begin(), pa.end(), pb.begin(), pb.end());
}

std::optional<std::string> web_homepage(std::optional<std::string> address) {
  if (!address) return std::nullopt;
  // The parsed URL only decides; the caller gets its own text back unchanged.
  const auto url = quarn_core::url::parse_web_url(*address);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  return address;
}

bool is_safe_rel_path(std::string_view path) {
  const std::string_view p = quarn_core::text::trim(path);
  if (p.empty()) return false;
  if (p.front() == '/' || p.front() == '\\' || p.front() == '~') return false;
  // A drive prefix ("C:") is judged by the second byte, whatever the first.
  if (p.size() >= 2 && p[1] == ':') return false;
  std::string_view rest = p;
  while (true) {
    const std::size_t cut = rest.find_first_of("/\\");
    // Only a whole piece equal to `..` is refused: `a/../b` fails even though it would land
    // inside, while `a..b` passes.
    if (rest.substr(0, cut) == "..") return false;
    if (cut == std::string_view::npos) return true;
    rest.remove_prefix(cut + 1);
  }
}

bool command_is_bundled(std::string_view command, const std::filesystem::path& folder) {
  // A command with a separator counts as bundled without a look at the disk, so callers must still
  // check that the file exists.
  if (command.find_first_of("/\\") != std::string_view::npos) return true;
  quarn_core::assert_not_on_loop("file status");
  std::error_code ec;
  const auto status = std::filesystem::status(folder / std::filesystem::path(command), ec);
  return !ec && std::filesystem::is_regular_file(status);
}

void push_issue(std::vector<std::string>& issues, std::string message) {
  issues.push_back(std::move(message));
}

}  // namespace quarn_plugins::manifest
