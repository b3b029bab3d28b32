#pragma once
// The gateway paths the driver uses; every request is a POST.

#include <string_view>

namespace quarn_collect::ulto {

inline constexpr std::string_view kHeartbeatPath = "/v1/ulto/base/heartbeat";
inline constexpr std::string_view kInfoPath = "/v1/ulto/base/info";
inline constexpr std::string_view kDeviceConfigPath = "/v1/ulto/base/config/read";
inline constexpr std::string_view kInnerVariableConfigPath =
    "/v1/ulto/base/innervariable/config/read";
inline constexpr std::string_view kReadPath = "/v1/cms/io/read";
// Delivers values that the first read path reports good but leaves empty.
inline constexpr std::string_view kReadExt2Path = "/v1/cms/io/readext2";

}  // namespace quarn_collect::ulto
