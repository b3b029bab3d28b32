// The real halvane-bin serving as a child process: the start line with the
// bound port, a port already taken, and the graceful stop on SIGINT and
// SIGTERM, with and without a keep-alive client connected.

#include "server/support/router_harness.hpp"

#include "support/child_process.hpp"
#include "support/running_process.hpp"
#include "support/served_program.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Both stop texts are looked up as plain substrings of the child's stderr, so what the logger puts
// before or after them does not matter. Each must appear exactly once, this one first.
constexpr std::string_view kStopping = "收到退出信号，正在停止";
constexpr std::string_view kStopped = "服务已优雅刷盘并退出";

// The start line's text after the logger's prefix, or empty.
std::string start_line(const std::string& err) {
  const auto at = err.find("Halvane 0.2.0 已启动");
  if (at == std::string::npos) return {};
  // With no newline after the match, find gives npos, and npos - at is still more than what
  // remains, so substr takes the rest of the text.
  return err.substr(at, err.find('\n', at) - at);
}

std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  // The search goes on one byte after each match, so overlapping matches count too: "aa" in "aaa"
  // gives 2.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Finds out by doing it: a socket is bound to ::1 on a port the system picks and closed again on
// return. The error code overloads turn a machine without IPv6 into false instead of an exception.
bool ipv6_loopback() {
  asio::io_context ioc;
  tcp::acceptor a(ioc);
  boost::system::error_code ec;
  a.open(tcp::v6(), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  return !ec;
}

TEST(ServeProcess, PortTakenEndsWithTheListenError) {
  asio::io_context ioc;
  // This constructor opens, binds and listens, and the acceptor lives to the end of the test, so
  // the port stays taken while the child tries it.
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string listen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  halvane_test::TempDir tmp;
  auto spec = halvane_test::served_program(tmp, listen);
  spec.timeout = 20s;
  const auto run = halvane_test::run_process(spec);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: 监听 " + listen + " 失败（端口被占用？）\n\nCaused by:\n    " +
                         std::strerror(EADDRINUSE) + "\n");
}

TEST(ServeProcess, StartsServesAndStopsGracefully) {
  const struct Row {
    std::string name;
    std::string listen;
    int signal;
    bool keep_alive_client;
  } rows[] = {
      {"SIGTERM while idle", "127.0.0.1:0", SIGTERM, false},
      {"SIGINT while idle", "127.0.0.1:0", SIGINT, false},
      {"SIGTERM with an idle keep-alive client", "127.0.0.1:0", SIGTERM, true},
      {"IPv6 loopback", "[::1]:0", SIGTERM, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.listen.starts_with("[") && !ipv6_loopback()) {
      std::cout << "skipped without an IPv6 loopback: " << row.name << "\n";
      continue;
    }
    halvane_test::TempDir tmp;
    halvane_test::RunningProcess server(halvane_test::served_program(tmp, row.listen));
    ASSERT_TRUE(server.wait_for_err("已启动", 20s)) << server.err();

    // Both addresses show the port the system chose.
    const std::string line = start_line(server.err());
    // Cutting at the last colon keeps the brackets of an IPv6 host: "[::1]:0" gives "[::1]".
    const std::string host = row.listen.substr(0, row.listen.rfind(':'));
    const auto port_at = line.find("http://" + host + ":");
    ASSERT_NE(port_at, std::string::npos) << line;
    const std::string port = line.substr(port_at + 8 + host.size(),
                                         line.find("（", port_at) - port_at - 8 - host.size());
    EXPECT_NE(port, "0");
    EXPECT_EQ(line, "Halvane 0.2.0 已启动（模式 console）：http://" + host + ":" + port +
                        "（MCP: http://" + host + ":" + port + "/mcp，数据目录 " +
                        tmp.data_dir().string() + "，只读模式）");

    std::unique_ptr<halvane_test::TestClient> client;
    if (row.keep_alive_client) {
      client =
          std::make_unique<halvane_test::TestClient>(static_cast<std::uint16_t>(std::stoi(port)));
      // One complete exchange leaves the connection open and idle, which is the state the stop has
      // to deal with.
      const auto page = client->request("GET", "/");
      EXPECT_EQ(page.status, 200u);
      EXPECT_FALSE(page.closes());
    }

    const auto before = std::chrono::steady_clock::now();
    server.send_signal(row.signal);
    const auto done = server.wait(10s);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_FALSE(done.timed_out);
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(count(done.err, kStopping), 1u) << done.err;
    EXPECT_EQ(count(done.err, kStopped), 1u) << done.err;
    // A missing text would give npos, the largest position, and could pass here; the two counts
    // above rule that out.
    EXPECT_LT(done.err.find(kStopping), done.err.find(kStopped));
    if (client) {
      // Closed by the server at the stop, without waiting for the drain limit.
      EXPECT_LT(took, 2500ms);
      EXPECT_THROW(client->read_reply(), std::runtime_error);
    }
  }
}

}  // namespace
