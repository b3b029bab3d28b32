#pragma once
// The coroutine type of every asynchronous handler and body operation.

#include "core/async/async.hpp"

namespace halvane::http {

template <class T>
using Async = quarn_core::Async<T>;

}  // namespace halvane::http
