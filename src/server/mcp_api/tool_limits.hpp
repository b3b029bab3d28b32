#pragma once
// The limits of the built-in tools' arguments. The row limit of the list
// tools: a count argument, or the tool's default, kept between 1 and 500.
// The array and text limits bound what one call can make a tool do and
// answer: their descriptors declare them (maxItems, maxLength, and the
// description says so), and every call is checked against them before its
// tool runs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace halvane::mcp_api {

inline constexpr std::uint64_t kMaxListLimit = 500;

[[nodiscard]] constexpr std::size_t clamped_limit(std::optional<std::uint64_t> given,
                                                  std::uint64_t fallback) {
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(given.value_or(fallback), 1, kMaxListLimit));
}

// Tag names per history query or on-demand read: each name costs a series
// (up to 1,000 points) or a device read.
inline constexpr std::size_t kMaxTagsPerCall = 100;
// A tag name given to look something up; valid names have at most 64 bytes.
inline constexpr std::size_t kMaxTagNameChars = 64;
// Ids of screens and shifts, and dates: tools repeat them in their answers.
inline constexpr std::size_t kMaxIdChars = 128;
inline constexpr std::size_t kMaxDateChars = 32;
// Edits of one screen patch, and tags of one upsert plan.
inline constexpr std::size_t kMaxPatchOps = 1000;
inline constexpr std::size_t kMaxUpsertTags = 5000;

// The most bytes one reply may hold: a single answer on /mcp, a whole batch,
// or a tool result handed to the chat agent.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;

}  // namespace halvane::mcp_api
