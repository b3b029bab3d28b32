// The real halvane-bin stopping with a screen page open: the socket is closed
// with 1001 and the program still ends gracefully, within a few seconds.

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <csignal>
#include <string>

#include "support/running_process.hpp"
#include "support/served_program.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

// A single page, opened with blocking calls up to its first snapshot, so the signal meets a
// session that is already sending.
TEST(ScreenSocketStop, OpenPageIsClosedWithGoingAwayAndTheServerExits) {
  halvane_test::TempDir tmp;
  tmp.write("data/project/screens/s1/screen.json",
            R"({"id":"s1","title":"一号","archetype":"process"})");
  halvane_test::RunningProcess server(halvane_test::served_program(tmp));
  // The port is parsed from the start-up text, so the wait has to come first; both checks abort
  // the test, as nothing can connect without a port.
  ASSERT_TRUE(server.wait_for_err("已启动", 20s)) << server.err();
  const std::uint16_t port = halvane_test::started_port(server.err());
  ASSERT_NE(port, 0) << server.err();

  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws.handshake("127.0.0.1:" + std::to_string(port), "/api/ws/screens/s1");
  boost::beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_TRUE(boost::beast::buffers_to_string(buffer.data()).starts_with("{\"timestamp\":"));

  // Started before the signal, so the final limit counts the close and the exit together.
  const auto before = std::chrono::steady_clock::now();
  server.send_signal(SIGTERM);
  boost::system::error_code read_error;
  // The buffer still holds the first snapshot, and a read appends to what is there.
  buffer.clear();
  ws.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { read_error = ec; });
  // Drives the pending read, during which Beast also answers the server's close frame. It returns
  // as soon as that read has completed, and after 5s at the latest.
  ioc.run_for(5s);
  // closed stands for a completed close frame; a bare disconnect would give a different error and
  // leave no going_away reason to check.
  EXPECT_EQ(read_error, websocket::error::closed) << read_error.message();
  EXPECT_EQ(ws.reason().code, websocket::close_code::going_away);

  // Waits beyond the 5s allowed below, so a slow exit still shows its code and stderr.
  const auto done = server.wait(10s);
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_NE(done.err.find("服务已优雅刷盘并退出"), std::string::npos) << done.err;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace
