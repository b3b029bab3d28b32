#pragma once
// The reads a route's access runs before refusing a caller (RouteAccess::
// read_first): the body or query decoded as the handler decodes it, so the
// caller gets the same answer for a malformed request whoever sends it.

#include <optional>
#include <utility>

#include "server/http/async.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/extract/query.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace halvane::routes {

// A JSON body of T (http::extract_json).
template <class T>
quarn_core::Async<std::optional<http::Response>> json_first(http::Request& request) {
  auto body = co_await http::extract_json<T>(request);
  if (!body) co_return std::move(body.error());
  co_return std::nullopt;
}

// A JSON body of T or none (http::extract_optional_json).
template <class T>
quarn_core::Async<std::optional<http::Response>> optional_json_first(http::Request& request) {
  auto body = co_await http::extract_optional_json<T>(request);
  if (!body) co_return std::move(body.error());
  co_return std::nullopt;
}

// A query of T (http::extract_query).
template <class T>
quarn_core::Async<std::optional<http::Response>> query_first(http::Request& request) {
  auto query = http::extract_query<T>(request);
  if (!query) co_return std::move(query.error());
  co_return std::nullopt;
}

}  // namespace halvane::routes
