#pragma once
// The reference catalogue: the modelling guide assistants read before they
// draw or change a screen. Fixed data, rebuilt on every call.

#include "core/json/value.hpp"

namespace quarn_design::reference {

// The screen format, the read-only policy, every vocabulary a screen may use
// and the guidance texts, as one object (keys in byte order, as every value).
[[nodiscard]] quarn_core::json::Value reference_catalog();

}  // namespace quarn_design::reference
