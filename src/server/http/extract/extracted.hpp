#pragma once
// What an extraction gives the handler: the decoded record, or the ready
// plain-text answer that goes back instead of calling the handler.

#include <expected>

#include "server/http/response.hpp"

namespace halvane::http {

template <class T>
using Extracted = std::expected<T, http::Response>;

}  // namespace halvane::http
