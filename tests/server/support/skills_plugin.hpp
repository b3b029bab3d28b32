#pragma once
// A plugin that brings one skill, "daily": its SKILL.md and its manifest.

#include <string>
#include <string_view>

namespace halvane_test {

inline const std::string kSkill = "---\nname: daily\ndescription: 出日报\n---\n正文\n";

// The manifest of plugin `id` at `version` that lists skills/daily.
std::string skills_manifest(std::string_view id, std::string_view version);

}  // namespace halvane_test
