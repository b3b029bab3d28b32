/*
 * Keeps at most one current timer wait per socket and compares the stored time with the clock when
 * it fires. Handlers share ownership of the state, so one may still run after the Deadline is
 * gone; release() nulls the socket pointer to make it harmless.
 */
#include "server/http/detail/deadline.hpp"

#include <boost/asio/steady_timer.hpp>

namespace halvane::http::detail {

struct Deadline::State : std::enable_shared_from_this<Deadline::State> {
  explicit State(boost::asio::ip::tcp::socket& s) : socket(&s), timer(s.get_executor()) {}

  boost::asio::ip::tcp::socket* socket;
  boost::asio::steady_timer timer;
  Clock::time_point at = Clock::time_point::max();
  // Tells a superseded wait from the current one.
  unsigned generation = 0;
  bool waiting = false;
  bool expired = false;

  void arm() {
    timer.expires_at(at);  // cancels the wait in progress, if any
    waiting = true;
    timer.async_wait([self = shared_from_this(), g = ++generation](boost::system::error_code) {
      self->fire(g);
    });
  }

  void fire(unsigned g) {
    // Re-arming cancels the older wait, but its handler still runs and must not clear `waiting`
    // for the newer one.
    if (g != generation) return;
    waiting = false;
    if (socket == nullptr || at == Clock::time_point::max()) return;
    if (Clock::now() < at) {
      arm();  // moved later while waiting
      return;
    }
    // Set before the cancel, so the resumed reader can tell a time-out from other errors.
    expired = true;
    at = Clock::time_point::max();
    boost::system::error_code ec;
    socket->cancel(ec);
  }
};

Deadline::Deadline(boost::asio::ip::tcp::socket& socket)
    : state_(std::make_shared<State>(socket)) {}

Deadline::~Deadline() { release(); }

// With a wait running to second 60, a new time of 90 is only stored, while 30 re-arms the timer at
// once.
void Deadline::set(Clock::time_point at) {
  State& s = *state_;
  s.expired = false;
  s.at = at;
  // A wait that ends earlier re-arms itself for the later time.
  if (!s.waiting || at < s.timer.expiry()) s.arm();
}

void Deadline::clear() {
  state_->at = Clock::time_point::max();
  state_->expired = false;
}

void Deadline::release() {
  state_->socket = nullptr;
  state_->at = Clock::time_point::max();
  if (state_->waiting) state_->timer.cancel();
}

bool Deadline::expired() const { return state_->expired; }

}  // namespace halvane::http::detail
