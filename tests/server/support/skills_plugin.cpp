/*
 * Builds a plugin's JSON manifest; doubled braces are fmt's escape for literal ones.
 */
#include "server/support/skills_plugin.hpp"

#include <fmt/format.h>

namespace halvane_test {

std::string skills_manifest(std::string_view id, std::string_view version) {
  return fmt::format(
      R"({{"id":"{}","name":"笔记","description":"记笔记","version":"{}","skills":["skills/daily"]}})",
      id, version);
}

}  // namespace halvane_test
