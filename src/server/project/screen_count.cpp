#include "server/project/screen_count.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <optional>
#include <utility>

#include "core/async/run_blocking.hpp"
#include "core/screen/screen_summary.hpp"
#include "server/project/screen_summary_cache.hpp"

namespace halvane::project {

namespace asio = boost::asio;

namespace {

// Joins the cache's count listing; resumes on the caller's own executor with
// the shared count, or with none when the caller is to list.
quarn_core::Async<std::optional<std::size_t>> join(ScreenSummaryCache& cache) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::optional<std::size_t>)>(
      [&cache](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        cache.join_count_listing([handler = std::move(handler), work = std::move(work)](
                                     std::optional<std::size_t> count) mutable {
          auto executor = work.get_executor();
          asio::post(executor, [handler = std::move(handler), count]() mutable {
            std::move(handler)(count);
          });
          work.reset();
        });
      },
      asio::use_awaitable);
}

// Ends the listing however the lister leaves, so that no waiter is left behind.
struct EndListing {
  ScreenSummaryCache& cache;
  std::size_t count = 0;
  std::uint64_t changes = 0;
  ~EndListing() { cache.end_count_listing(count, changes); }
};

}  // namespace

quarn_core::Async<std::size_t> screen_count(ScreenSummaryCache& cache,
                                            const std::filesystem::path& data_dir) {
  if (auto kept = cache.recent_count(data_dir)) co_return *kept;
  if (auto shared = co_await join(cache)) co_return *shared;
  EndListing end{cache};
  co_await quarn_core::run_blocking([&] {
    end.changes = cache.changes();
    if (auto listed = cache.list(data_dir)) end.count = listed->size();
  });
  co_return end.count;
}

}  // namespace halvane::project
