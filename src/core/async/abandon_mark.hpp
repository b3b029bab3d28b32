#pragma once
// A flag that tells a job on the blocking pool its caller gave up: it is set
// when the awaiting coroutine is cancelled or its frame goes away. The job
// keeps its own share of the flag, so it may outlive the frame that made it.
// Include it only where a coroutine hands such a job off (it pulls in Asio).

#include <atomic>
#include <memory>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>

namespace quarn_core {

class AbandonMark {
 public:
  // `slot`: the awaiting coroutine's, from `this_coro::cancellation_state`.
  explicit AbandonMark(boost::asio::cancellation_slot slot)
      : flag_(std::make_shared<std::atomic<bool>>(false)), slot_(slot) {
    if (slot_.is_connected())
      slot_.assign([flag = flag_](boost::asio::cancellation_type) { flag->store(true); });
  }
  ~AbandonMark() {
    flag_->store(true);
    if (slot_.is_connected()) slot_.clear();
  }
  AbandonMark(const AbandonMark&) = delete;
  AbandonMark& operator=(const AbandonMark&) = delete;

  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  boost::asio::cancellation_slot slot_;
};

}  // namespace quarn_core
