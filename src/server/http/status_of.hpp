#pragma once
// The one mapping from the kind of a failure to the HTTP status that answers it.
// Handlers never pick a status for an error themselves, and never read it from
// the message.

#include "core/error.hpp"

namespace halvane::http {

// invalid_input 400, unauthenticated 401, forbidden 403, not_found 404,
// conflict 409, gone 410, too_large 413, rate_limited 429, internal 500,
// upstream 502, unavailable 503.
[[nodiscard]] unsigned status_of(quarn_core::ErrorKind kind);
[[nodiscard]] unsigned status_of(const quarn_core::Error& error);

}  // namespace halvane::http
