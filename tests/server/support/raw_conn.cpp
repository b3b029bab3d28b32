/*
 * Talks to a server through plain POSIX sockets, so a test can send malformed or partial requests
 * and see exactly when the connection ends. A RawConn connects in its constructor and closes in
 * its destructor. Bytes gathered by the read methods can go to first_status() and first_body(),
 * which pick the first reply apart without a full parser.
 */
#include "server/support/raw_conn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>

namespace halvane_test {

RawConn::RawConn(std::uint16_t port) : RawConn(port, 0) {}

RawConn::RawConn(std::uint16_t port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ >= 0 && receive_buffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("connect failed");
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    // The five seconds apply to each wait, not to the whole send; running out of time also returns
    // false.
    if (::poll(&p, 1, 5000) <= 0) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would
    // otherwise end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConn::shut_write() { ::shutdown(fd_, SHUT_WR); }

RawConn::Got RawConn::read_until_close(std::chrono::milliseconds timeout) {
  Got got;
  // An empty text never matches, so read_until can stop only on close or time-out, and its false
  // means closed.
  got.closed = !read_until({}, timeout, got.bytes);
  return got;
}

bool RawConn::read_until(std::string_view text, std::chrono::milliseconds timeout,
                         std::string& bytes) {
  // The end time is set once, so a peer that trickles bytes cannot extend the wait.
  const auto end = std::chrono::steady_clock::now() + timeout;
  char buf[16 * 1024];
  for (;;) {
    // The whole of bytes is searched, so text split over two reads is found, and text already
    // present returns without reading.
    if (!text.empty() && bytes.find(text) != std::string::npos) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // True means found or timed out, so a caller that needs the text must check bytes itself.
    if (left.count() <= 0) return true;  // still open
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;  // closed or reset
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

unsigned first_status(std::string_view bytes) {
  if (!bytes.starts_with("HTTP/1.") || bytes.size() < 12) return 0;
  unsigned status = 0;
  // "HTTP/1.1 " takes nine characters, so the three digits sit at offsets 9 to 11. Without digits
  // the status stays 0.
  std::from_chars(bytes.data() + 9, bytes.data() + 12, status);
  return status;
}

std::string first_body(std::string_view bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return {};
  std::size_t length = 0;
  const auto header = bytes.substr(0, end);
  if (const auto at = header.find("Content-Length: "); at != std::string_view::npos) {
    // "Content-Length: " is 16 characters long, and the number ends at the first non-digit.
    // Without this header the length stays 0 and the body is empty.
    std::from_chars(header.data() + at + 16, header.data() + header.size(), length);
  }
  // The 4 skips the blank line. substr stops at the end of the data, so a body that is still
  // incomplete comes back short.
  return std::string(bytes.substr(end + 4, length));
}

}  // namespace halvane_test
