#include "server/http/detail/open_connections.hpp"

#include "server/logging/init.hpp"

namespace halvane::http::detail {

std::optional<OpenConnections::Ticket> OpenConnections::enter(std::size_t limit) {
  if (count_.fetch_add(1, std::memory_order_relaxed) < limit) return Ticket(shared_from_this());
  count_.fetch_sub(1, std::memory_order_relaxed);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = last_warning_.load(std::memory_order_relaxed);
  if ((last < 0 || now - last >= 60) && last_warning_.compare_exchange_strong(last, now)) {
    logging::logger("halvane::http").warn("同时打开的连接已达上限 {}，新连接被直接关闭", limit);
  }
  return std::nullopt;
}

}  // namespace halvane::http::detail
