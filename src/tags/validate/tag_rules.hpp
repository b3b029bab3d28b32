#pragma once
// The rules every tag definition obeys, and the name rule on its own.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/tag_table/tag_def.hpp"

namespace quarn_tags::validate {

inline constexpr std::size_t kMaxTagNameBytes = 64;
// The function names and truth words of the formula language.
inline constexpr std::array<std::string_view, 8> kReservedTagNames{
    "if", "abs", "min", "max", "true", "false", "round", "clamp"};
inline constexpr std::string_view kSystemPrefix = "System_";
// A scale of smaller magnitude counts as zero.
inline constexpr double kMinScaleMagnitude = 1e-12;
inline constexpr unsigned kMaxDecimals = 6;

// 1 to 64 bytes, a first byte that is an ASCII letter or "_", then ASCII
// letters, digits, "_" and "."; none of the reserved names. Tested as given.
[[nodiscard]] bool is_valid_tag_name(std::string_view name);

// Every rule the tag breaks, one message each in rule order: name, scale,
// offset, range, decimals, collection period (io tags), reserved prefix
// (all but system tags), formula (calc tags). The name is trimmed of Unicode
// white space first and shown trimmed.
[[nodiscard]] std::vector<std::string> validate_tag_def(const quarn_core::tag_table::TagDef& tag);

}  // namespace quarn_tags::validate
