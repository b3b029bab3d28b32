#pragma once
// The example gateway address shown to users wherever a gateway address is
// asked for or missing.

#include <string_view>

namespace quarn_core::channel {

inline constexpr std::string_view kExampleGatewayAddress = "http://192.168.1.100:6700";

}  // namespace quarn_core::channel
