#pragma once
// The text of the equipment-statistics file `oee.json`.

#include <string>

#include "core/error.hpp"
#include "core/oee/config.hpp"

namespace quarn_core::oee {

// Refused when one of an equipment's three figures is not finite; the five tag
// keys of an equipment are written only when they hold a tag.
[[nodiscard]] Result<std::string> oee_document(const OeeProjectConfig& config);

}  // namespace quarn_core::oee
