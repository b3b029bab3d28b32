#pragma once
// Resumes a waiter on the handler's own executor, never inside the call that
// releases it. For the sources of the waiting primitives only: it pulls in
// Asio.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include <utility>

namespace quarn_core {

template <class Handler>
void resume_later(Handler&& handler) {
  auto ex = boost::asio::get_associated_executor(handler);
  boost::asio::post(ex, std::forward<Handler>(handler));
}

// The same for a waiter that is told something when it resumes.
template <class Handler, class Arg>
void resume_later_with(Handler&& handler, Arg arg) {
  auto ex = boost::asio::get_associated_executor(handler);
  boost::asio::post(ex, [h = std::forward<Handler>(handler), a = std::move(arg)]() mutable {
    std::move(h)(std::move(a));
  });
}

}  // namespace quarn_core
