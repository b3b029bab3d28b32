#pragma once
// Acceptance of a gateway reply body: any bytes in, a JSON object or the
// Protocol error out.

#include <string_view>

#include "collect/driver/driver_error.hpp"
#include "core/json/value.hpp"

namespace quarn_collect::ulto {

// Invalid UTF-8 becomes U+FFFD whatever charset the reply declares; the text is
// trimmed; an empty body is an empty object.
driver::DriverResult<quarn_core::json::Object> parse_reply_body(std::string_view body);

}  // namespace quarn_collect::ulto
