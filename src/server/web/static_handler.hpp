#pragma once
// The console fallback: every request no route answers gets a file of the asset
// table, or index.html for the console's own page routes.

#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/web/console_assets.hpp"

namespace halvane::web {

inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view kNoCache = "no-store, no-cache, must-revalidate";

// Reads only the path of the request; any method.
[[nodiscard]] http::Response static_handler(const AssetTable& assets, const http::Request& request);

// Over the embedded console.
[[nodiscard]] http::Response static_handler(const http::Request& request);

}  // namespace halvane::web
