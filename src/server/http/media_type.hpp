#pragma once
// The JSON media-type check that runs on the request header before any body byte.

#include "server/http/headers.hpp"
#include "server/http/response.hpp"

#include <optional>
#include <string_view>

namespace halvane::http {

inline constexpr std::string_view kExpectJsonText =
    "Expected request with `Content-Type: application/json`";

// Type `application` with subtype `json` or ending in `+json`, compared without
// ASCII case; well-formed parameters (charset, ...) are allowed.
[[nodiscard]] bool is_json_media_type(std::string_view content_type);

// The 415 reply when the first Content-Type is missing or not JSON; none otherwise.
[[nodiscard]] std::optional<Response> json_content_type_rejection(const HeaderMap& headers);

}  // namespace halvane::http
