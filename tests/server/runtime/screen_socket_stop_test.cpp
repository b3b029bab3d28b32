// The real halvane-bin stopping with screen pages open and forwarding: each
// socket is closed with 1001 and the program still ends gracefully, within a
// few seconds.

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/running_process.hpp"
#include "support/served_program.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

// Both tabs share one io_context and one thread. The pages are opened with blocking calls, and
// only the reads after the signal are asynchronous, so that both can wait for their close at the
// same time.
TEST(ScreenSocketStop, OpenPagesAreClosedWithGoingAwayAndTheServerExits) {
  halvane_test::TempDir tmp;
  tmp.write("data/project/screens/s1/screen.json",
            R"({"id":"s1","title":"一号","archetype":"process"})");
  halvane_test::RunningProcess server(halvane_test::served_program(tmp));
  // The port is taken from the start-up text on stderr, so that text must have arrived first.
  // Without a port no later step can work, hence the ASSERTs.
  ASSERT_TRUE(server.wait_for_err("已启动", 20s)) << server.err();
  const std::uint16_t port = halvane_test::started_port(server.err());
  ASSERT_NE(port, 0) << server.err();

  // Two tabs on the screen, both forwarding.
  asio::io_context ioc;
  // Held by pointer, so a stream keeps its address while the vector grows.
  std::vector<std::unique_ptr<websocket::stream<asio::ip::tcp::socket>>> tabs;
  for (int i = 0; i < 2; ++i) {
    auto& ws = *tabs.emplace_back(std::make_unique<websocket::stream<asio::ip::tcp::socket>>(ioc));
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1:" + std::to_string(port), "/api/ws/screens/s1");
    boost::beast::flat_buffer buffer;
    // Reading the first snapshot before the signal proves the session is past the handshake and
    // already sending when the stop comes.
    ws.read(buffer);
    EXPECT_TRUE(boost::beast::buffers_to_string(buffer.data()).starts_with("{\"timestamp\":"));
  }

  // Taken before the signal, so the limit at the end covers the closes and the exit together.
  const auto before = std::chrono::steady_clock::now();
  server.send_signal(SIGTERM);
  // Each tab reads on until the close arrives; snapshots published meanwhile
  // are skipped.
  std::vector<boost::system::error_code> read_errors(tabs.size());
  // One buffer and one error slot per tab, sized before the first read, because pending reads hold
  // references into both vectors.
  std::vector<boost::beast::flat_buffer> buffers(tabs.size());
  std::function<void(std::size_t)> read_on = [&](std::size_t i) {
    buffers[i].clear();
    tabs[i]->async_read(buffers[i], [&, i](boost::system::error_code ec, std::size_t) {
      // A message starts the next read and an error ends the chain. Once both chains have ended
      // the io_context has no work left, so run_for returns before its 5s are up.
      if (!ec) return read_on(i);
      read_errors[i] = ec;
    });
  };
  for (std::size_t i = 0; i < tabs.size(); ++i) read_on(i);
  ioc.run_for(5s);
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    // Beast reports closed only after a proper close frame; a connection that was merely dropped
    // gives another error. The code then comes from the frame the server sent.
    EXPECT_EQ(read_errors[i], websocket::error::closed) << i << ": " << read_errors[i].message();
    EXPECT_EQ(tabs[i]->reason().code, websocket::close_code::going_away) << i;
  }

  // The wait is longer than the 5s demanded below, so a server that exits after 7s still has its
  // exit code and stderr checked and fails on time alone.
  const auto done = server.wait(10s);
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_NE(done.err.find("服务已优雅刷盘并退出"), std::string::npos) << done.err;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace
