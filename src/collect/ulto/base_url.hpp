#pragma once
// Validation and normal form of a gateway address.

#include <string>
#include <string_view>

#include "collect/driver/driver_error.hpp"

namespace quarn_collect::ulto {

// The address trimmed, given "http://" when it names no scheme, checked to be
// an http(s) URL with a host, and written in its normal form (scheme and host
// in lower case, default port dropped) without trailing "/".
driver::DriverResult<std::string> normalize_base_url(std::string_view text);

}  // namespace quarn_collect::ulto
