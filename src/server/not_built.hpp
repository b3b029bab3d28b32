#pragma once
// The error of a feature that this build of the program does not contain yet:
// unavailable, since the request itself is sound.

#include <string_view>

#include <fmt/format.h>

#include "core/error.hpp"

namespace halvane {

[[nodiscard]] inline quarn_core::Error not_built_error(std::string_view feature,
                                                       std::string_view feature_en) {
  return quarn_core::Error(
      quarn_core::ErrorKind::unavailable,
      fmt::format("此版本尚未提供{}（{} is not built yet）", feature, feature_en));
}

}  // namespace halvane
