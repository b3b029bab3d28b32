#pragma once
// The completion token of the server's awaited Asio and Beast calls: each
// answers its error code (and count) as values instead of throwing.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvane::http::detail {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace halvane::http::detail
