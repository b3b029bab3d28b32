#pragma once
// Protocol descriptions of the two built-in channel kinds.

#include "core/channel/protocol.hpp"

namespace quarn_core::channel {

// Both are new values on every call, owned by the caller.
[[nodiscard]] ProtocolMeta builtin_sim_meta();
[[nodiscard]] ProtocolMeta builtin_ulto_meta();

}  // namespace quarn_core::channel
