#pragma once
// A blocking loopback connection for raw bytes: sends whatever the test gives
// and reads what comes back, every wait bounded by a time-out.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvane_test {

class RawConn {
 public:
  explicit RawConn(std::uint16_t port);
  // With a receive buffer of about `receive_buffer` bytes (set before the
  // connect, so the window stays that small): a peer slow to take a reply.
  RawConn(std::uint16_t port, int receive_buffer);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // False once the peer no longer takes bytes (it closed or reset).
  bool send(std::string_view bytes);
  // No more bytes from this side (the peer reads end of stream).
  void shut_write();

  struct Got {
    std::string bytes;
    bool closed = false;  // the peer closed (or reset) before the time-out
  };
  // Reads until the peer closes or `timeout` has passed.
  Got read_until_close(std::chrono::milliseconds timeout);
  // Appends to `bytes` until it holds `text`, the peer closes or the time-out
  // passes; false when the peer closed.
  bool read_until(std::string_view text, std::chrono::milliseconds timeout, std::string& bytes);

 private:
  int fd_ = -1;
};

// The status code of the first reply in `bytes`, 0 when there is none.
[[nodiscard]] unsigned first_status(std::string_view bytes);

// The body of the first reply in `bytes` (by its Content-Length); empty when none.
[[nodiscard]] std::string first_body(std::string_view bytes);

}  // namespace halvane_test
