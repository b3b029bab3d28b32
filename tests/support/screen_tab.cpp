/*
 * Connects and shakes hands synchronously, then runs each read as an asynchronous operation on its
 * own io_context, so that it can be given a time limit. A read without a message records whether
 * the connection ended or time ran out.
 */
#include "support/screen_tab.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace halvane_test {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

ScreenTab::ScreenTab(std::uint16_t port, const std::string& screen,
                     std::optional<int> receive_buffer)
    : ws_(ioc_) {
  // Opened by hand because the receive buffer must be set before connecting to shape the window
  // TCP offers.
  ws_.next_layer().open(asio::ip::tcp::v4());
  if (receive_buffer) {
    ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
  }
  ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws_.handshake("127.0.0.1:" + std::to_string(port), "/api/ws/screens/" + screen);
  ws_.read_message_max(64u << 20);
}

std::optional<std::string> ScreenTab::read(std::chrono::milliseconds limit) {
  boost::beast::flat_buffer buffer;
  boost::system::error_code error = asio::error::timed_out;
  bool done = false;
  ws_.async_read(buffer, [&](boost::system::error_code ec, std::size_t) {
    error = ec;
    done = true;
  });
  ioc_.restart();
  ioc_.run_for(limit);
  if (!done) {
    // The pending handler refers to this call's locals, so it must be run to completion before
    // they go away.
    ws_.next_layer().cancel();
    ioc_.restart();
    ioc_.run();
    ended_ = false;
    return std::nullopt;
  }
  if (error) {
    ended_ = true;
    return std::nullopt;
  }
  return boost::beast::buffers_to_string(buffer.data());
}

void ScreenTab::close() { ws_.close(websocket::close_code::normal); }

void ScreenTab::cut() { ws_.next_layer().close(); }

}  // namespace halvane_test
