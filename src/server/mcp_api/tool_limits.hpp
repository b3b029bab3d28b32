#pragma once
// The row limit of the list tools: a count argument, or the tool's default,
// kept between 1 and 500.

#include <algorithm>
#include <cstdint>
#include <optional>

namespace halvane::mcp_api {

inline constexpr std::uint64_t kMaxListLimit = 500;

[[nodiscard]] constexpr std::size_t clamped_limit(std::optional<std::uint64_t> given,
                                                  std::uint64_t fallback) {
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(given.value_or(fallback), 1, kMaxListLimit));
}

}  // namespace halvane::mcp_api
