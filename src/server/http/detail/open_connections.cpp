/*
 * Admits connections by raising a shared count that the ticket's destructor lowers again, and logs
 * refusals and stalled replies at most once a minute each.
 */
#include "server/http/detail/open_connections.hpp"

#include "server/logging/init.hpp"

namespace halvane::http::detail {

namespace {

// True for one caller at most once a minute.
bool minute_passed(std::atomic<std::int64_t>& last_at) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = last_at.load(std::memory_order_relaxed);
  // Callers that read the same `last` race on the exchange, and one wins. The -1 start lets the
  // first warning out even when the clock reads under 60.
  return (last < 0 || now - last >= 60) && last_at.compare_exchange_strong(last, now);
}

}  // namespace

std::optional<OpenConnections::Ticket> OpenConnections::enter(std::size_t limit) {
  // fetch_add gives the count before this entry: with limit 2, the values 0 and 1 get tickets, and
  // 2 is refused and its raise undone.
  if (count_.fetch_add(1, std::memory_order_relaxed) < limit) return Ticket(shared_from_this());
  count_.fetch_sub(1, std::memory_order_relaxed);
  if (minute_passed(last_warning_)) {
    logging::logger("halvane::http").warn("同时打开的连接已达上限 {}，新连接被直接关闭", limit);
  }
  return std::nullopt;
}

void OpenConnections::note_stalled_reply(std::chrono::milliseconds stall) {
  const std::uint64_t total = stalled_replies_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (minute_passed(last_stall_warning_)) {
    logging::logger("halvane::http")
        .warn("回复 {} ms 未被对端读取，已关闭连接（累计 {} 个）", stall.count(), total);
  }
}

}  // namespace halvane::http::detail
