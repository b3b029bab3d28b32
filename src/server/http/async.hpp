#pragma once
// The coroutine type of every asynchronous handler and body operation.

#include <boost/asio/awaitable.hpp>

namespace halvane::http {

template <class T>
using Async = boost::asio::awaitable<T>;

}  // namespace halvane::http
