#pragma once
// The console fallback: every request no route answers gets a file of the asset
// table, or index.html for the console's own page routes.

#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/web/console_assets.hpp"

namespace halvane::web {

inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view kNoCache = "no-store, no-cache, must-revalidate";
inline constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// Reads the path and Accept-Encoding of the request; any method. A file with a
// compressed twin beside it ("x.js.br", "x.js.gz") is answered by the twin the
// browser accepts, with Content-Encoding and Vary; hashed bundle names are
// cacheable for good, pages never.
[[nodiscard]] http::Response static_handler(const AssetTable& assets, const http::Request& request);

// Over the embedded console.
[[nodiscard]] http::Response static_handler(const http::Request& request);

}  // namespace halvane::web
