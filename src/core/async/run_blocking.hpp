#pragma once
// The one way to do blocking work (file and database calls, directory
// listings, hashing, child processes) from a coroutine: the work runs on the
// blocking pool and the coroutine resumes on its own executor afterwards, so
// the event loop it runs on keeps serving meanwhile. An exception thrown by
// the work is rethrown in the awaiting coroutine, as a direct call would.

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/async/async.hpp"
#include "core/async/blocking_pool.hpp"

namespace quarn_core {

namespace detail {

// The job is handed over on the heap: g++ 12 may copy a coroutine's by-value
// parameters bytewise, which breaks a function object holding a short string.
using Job = std::unique_ptr<std::move_only_function<void()>>;

Async<void> run_on_pool(BlockingPool& pool, Job job);

template <class R>
Async<R> take_result(Async<void> done, std::unique_ptr<std::optional<R>> slot) {
  co_await std::move(done);
  co_return std::move(**slot);
}

}  // namespace detail

// Not a coroutine itself: `fn` is moved into the job by its own move
// constructor, and only pointers reach a coroutine frame.
template <class Fn>
  requires std::invocable<Fn&>
Async<std::invoke_result_t<Fn&>> run_blocking(BlockingPool& pool, Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<R>) {
    auto job = std::make_unique<std::move_only_function<void()>>(std::move(fn));
    return detail::run_on_pool(pool, std::move(job));
  } else {
    auto slot = std::make_unique<std::optional<R>>();
    auto job = std::make_unique<std::move_only_function<void()>>(
        [fn = std::move(fn), out = slot.get()]() mutable { out->emplace(fn()); });
    auto done = detail::run_on_pool(pool, std::move(job));
    return detail::take_result<R>(std::move(done), std::move(slot));
  }
}

// On the process-wide pool.
template <class Fn>
  requires std::invocable<Fn&>
Async<std::invoke_result_t<Fn&>> run_blocking(Fn fn) {
  return run_blocking(default_blocking_pool(), std::move(fn));
}

}  // namespace quarn_core
