#pragma once
// An error's messages and details under another kind, for a change that
// answers a lower layer's failure as its own refusal.

#include "core/error.hpp"

namespace halvane::changes {

[[nodiscard]] quarn_core::Error with_kind(const quarn_core::Error& error, quarn_core::ErrorKind kind);

}  // namespace halvane::changes
