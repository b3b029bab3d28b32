#pragma once
// Empty stand-ins for the parts of the collection runtime whose types arrive
// with later subsystems. Each is replaced by the real record where it lands;
// until then the runtime holds them behind their locks so that every field of
// the runtime exists from the start.

#include <string>
#include <vector>

namespace halvane::runtime {

// The single-gateway collection: cached client and last status.
struct GatewayState {};

}  // namespace halvane::runtime
