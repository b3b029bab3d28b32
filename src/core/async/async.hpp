#pragma once
// The one coroutine type of the program: every asynchronous handler, task and
// body operation is an Async<T>.

#include <boost/asio/awaitable.hpp>

namespace quarn_core {

template <class T>
using Async = boost::asio::awaitable<T>;

}  // namespace quarn_core
