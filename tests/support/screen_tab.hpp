#pragma once
// One browser tab showing a screen live: a blocking WebSocket client of
// /api/ws/screens/{id} on 127.0.0.1, for the tests that watch what the screen
// sessions are sent.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace halvane_test {

class ScreenTab {
 public:
  // Opens the socket; a smaller receive buffer lets a test make the tab slow.
  ScreenTab(std::uint16_t port, const std::string& screen,
            std::optional<int> receive_buffer = std::nullopt);

  // The next message; none when the session ended first or nothing came in time.
  std::optional<std::string> read(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Whether the last read ended because the connection did.
  [[nodiscard]] bool ended() const { return ended_; }

  void close();
  // Drops the TCP connection without a closing handshake.
  void cut();

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  bool ended_ = false;
};

}  // namespace halvane_test
