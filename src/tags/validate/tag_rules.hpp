#pragma once
// The rules every tag definition obeys, and the name rule on its own.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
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

inline constexpr std::string_view kReservedRename =
    "系统内置变量（System_*）为只读运行态变量，不允许修改";

// The one admission of a tag's new name, wherever a tag is renamed (its
// update, a plan's rename, a batch rename), in this order: neither name
// begins with the reserved prefix after leading white space (invalid input,
// kReservedRename); the new name is a valid tag name (invalid input,
// "新变量名「{}」格式无效"); `taken` (another tag has the new name) is false
// (conflict, "目标变量名「{}」已存在").
[[nodiscard]] quarn_core::Status admit_new_name(std::string_view old_name,
                                                std::string_view new_name, bool taken);

// Every rule the tag breaks, one message each in rule order: name, scale,
// offset, range, decimals, collection period (io tags), reserved prefix
// (all but system tags), formula (calc tags). The name is trimmed of Unicode
// white space first and shown trimmed.
[[nodiscard]] std::vector<std::string> validate_tag_def(const quarn_core::tag_table::TagDef& tag);

}  // namespace quarn_tags::validate
