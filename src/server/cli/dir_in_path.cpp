#include "server/cli/dir_in_path.hpp"

#include <string>
#include <vector>

namespace halvane::cli {

namespace {

// A leading "/" becomes the component "/"; a leading "." is kept, later ones
// are dropped along with empty components.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (p.starts_with('/')) out.emplace_back("/");
  std::size_t i = 0;
  bool first = true;
  while (i <= p.size()) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    const std::string_view part = p.substr(i, j - i);
    if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
    if (!part.empty()) first = false;
    i = j + 1;
  }
  return out;
}

}  // namespace

bool same_path_components(std::string_view a, std::string_view b) {
  return components(a) == components(b);
}

bool dir_in_path(const std::filesystem::path& dir, std::string_view path_value) {
  const std::string& d = dir.native();
  std::size_t i = 0;
  while (i <= path_value.size()) {
    const std::size_t j = std::min(path_value.find(':', i), path_value.size());
    const std::string_view entry = path_value.substr(i, j - i);
    // An empty entry names no folder.
    if (!entry.empty() && same_path_components(entry, d)) return true;
    i = j + 1;
  }
  return false;
}

}  // namespace halvane::cli
