// Bad requests sent as raw bytes to the real halvane-bin: each ends its own
// connection with the listed answer, and the program goes on answering
// health afterwards. Also the Host rule against DNS rebinding.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "server/support/raw_conn.hpp"
#include "server/support/router_harness.hpp"
#include "support/project_dir.hpp"
#include "support/running_process.hpp"
#include "support/served_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// The buffer starts as zeros and one byte less than its size is offered, so the last byte stays
// zero and the result is terminated even if a long name is cut.
std::string machine_name() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// Changes ASCII letters only and leaves other bytes as they are. It is used to show that the
// machine name is accepted in another case.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Starts one real server process for each test and stops it afterwards. Rows inside a test share
// that process, which is what lets the health check after a bad request show that the program
// survived it.
class RequestFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // The screen has to be on disk before the program starts: the delete row, the socket row and
    // the WebSocket test all name `s1`.
    halvane_test::ProjectDir(tmp_.data_dir()).screen(halvane_test::ScreenBuilder("s1"));
    server_ = std::make_unique<halvane_test::RunningProcess>(halvane_test::served_program(tmp_));
    // The port is read from the program's error output, so the start line must have appeared
    // first. A fatal failure here skips the test body, but `TearDown` still runs and needs
    // `server_`, which is already set by then.
    ASSERT_TRUE(server_->wait_for_err("已启动", 20s)) << server_->err();
    port_ = halvane_test::started_port(server_->err());
    ASSERT_NE(port_, 0) << server_->err();
  }
  // Also a check in its own right: after all the bad requests, SIGTERM must still end the program
  // with exit code 0 within ten seconds.
  void TearDown() override {
    server_->send_signal(SIGTERM);
    const auto done = server_->wait(10s);
    EXPECT_EQ(done.exit_code, 0) << done.err;
  }

  // Opens a new connection each time, so the answer does not depend on the one the bad request
  // just used.
  void expect_health(const std::string& what) {
    halvane_test::TestClient client(port_);
    EXPECT_EQ(client.request("GET", "/api/health").status, 200u) << "after " << what;
  }

  // Declared before `server_`, so the folder is destroyed after the process object that uses it.
  halvane_test::TempDir tmp_;
  std::unique_ptr<halvane_test::RunningProcess> server_;
  std::uint16_t port_ = 0;
};

TEST_F(RequestFaults, EachRowEndsItsConnectionAndTheProgramLivesOn) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // The head is left open, without its blank line, so that a row can add its own framing headers.
  // `chunked` below closes it, and whatever follows is body.
  const std::string probe =
      "POST /api/datasource/probe HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
  const std::string chunked = probe + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string evil = "evil.example:" + std::to_string(port_);
  // The refusal repeats the Host value with its port, so it has to be built from the port of this
  // run.
  const std::string refused = "{\"error\":\"拒绝未知主机名的请求：" + evil + "\"}";
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // The codings go in unchanged, so an empty string sends the field with no value, which is a row
  // of its own.
  auto te_get = [&](const std::string& codings) {
    return "GET /api/health HTTP/1.1\r\n" + host + "Transfer-Encoding: " + codings + "\r\n\r\n";
  };
  // Follows a request whose framing is refused. If the server took these bytes for a second
  // request, a second status line would come back, and the check for a single reply would fail.
  const std::string smuggled = "GET /api/smuggled HTTP/1.1\r\n" + host + "\r\n";
  // Asks for the connection to be closed, because the accepted rows get a 200 and the loop expects
  // each connection to end.
  auto get_health = [](const std::string& host_value) {
    return "GET /api/health HTTP/1.1\r\nHost: " + host_value + "\r\nConnection: close\r\n\r\n";
  };
  struct Row {
    std::string what;
    std::string bytes;
    unsigned status;
    std::string body = {};    // checked when not empty
    bool shut_first = false;  // the client stops sending before it reads
  };
  // A chunk size is hexadecimal: 300000 is 3,145,728 bytes. Both 413 rows send only the size line,
  // so the refusal must come from the announced size, before any data arrives. The largest size,
  // 2^64-1, would wrap a 64-bit total if it were added to bytes already counted. The endless rows
  // never send a line end, so the server must answer without waiting for one.
  const Row rows[] = {
      {"trailer field of 70,000 bytes",
       chunked + "2\r\n{}\r\n0\r\nX-Big: " + std::string(70'000, 'a') + "\r\n\r\n", 431},
      {"endless chunk extension", chunked + "2;x=" + std::string(200'000, 'a'), 431},
      {"endless chunk-size line", chunked + std::string(200'000, '0'), 431},
      {"chunk of 2^64-1 bytes", chunked + "ffffffffffffffff\r\n", 413},
      {"chunk past the route's limit", chunked + "300000\r\n", 413},
      {"chunk lines ending in bare LF", chunked + "2\n{}\n0\n\n", 400},
      // Framing the server cannot decode: the bytes after the head must not
      // be served as a request of their own.
      {"Transfer-Encoding gzip", te_get("gzip") + smuggled, 400},
      {"Transfer-Encoding identity", te_get("identity") + smuggled, 400},
      {"Transfer-Encoding xchunked", te_get("xchunked") + smuggled, 400},
      {"chunked before identity", te_get("chunked, identity") + smuggled, 400},
      {"gzip before chunked", te_get("gzip, chunked") + "0\r\n\r\n" + smuggled, 400},
      {"chunked twice in one field", te_get("chunked, chunked") + "0\r\n\r\n" + smuggled, 400},
      {"chunked twice in two fields",
       "GET /api/health HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       400},
      {"empty Transfer-Encoding", te_get("") + smuggled, 400},
      {"client leaves before the declared body", probe + "Content-Length: 100\r\n\r\n{\"a\":", 400,
       "", true},
      {"no Host", "GET /api/health HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /api/health HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"foreign Host", get_health(evil), 403, refused},
      {"foreign Host and Origin on a delete",
       "DELETE /api/screens/s1 HTTP/1.1\r\nHost: " + evil + "\r\nOrigin: http://" + evil +
           "\r\nConnection: close\r\n\r\n",
       403, refused},
      {"foreign Host on the screen socket",
       "GET /api/ws/screens/s1 HTTP/1.1\r\nHost: " + evil + "\r\nOrigin: http://" + evil + "\r\n" +
           upgrade + "\r\n",
       403, refused},
      {"foreign Host on /mcp",
       "POST /mcp HTTP/1.1\r\nHost: " + evil +
           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
       403, refused},
      {"localhost in any case", get_health("LocalHost:" + std::to_string(port_)), 200},
      {"IPv6 literal", get_health("[::1]:" + std::to_string(port_)), 200},
      {"LAN address", get_health("192.168.1.20"), 200},
      {"machine name", get_health(machine_name()), 200},
      {"machine name with .local", get_health(upper(machine_name()) + ".local:8620"), 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets its own connection, so bytes left over from one cannot reach the next.
    halvane_test::RawConn conn(port_);
    conn.send(row.bytes);
    // Ends the sending side after a few of the 100 declared bytes, so the server sees the end of
    // the stream instead of waiting for the rest.
    if (row.shut_first) conn.shut_write();
    std::string got;
    // Reads as far as the end of the reply's head, which is enough for the status. The body may
    // not have arrived yet.
    conn.read_until("\r\n\r\n", 5s, got);
    EXPECT_EQ(halvane_test::first_status(got), row.status) << got.substr(0, 200);
    // Whatever the server still waits for, it closes once this side is done.
    conn.shut_write();
    const auto rest = conn.read_until_close(5s);
    // Joined to the head so that the single-reply check and the body comparison see everything the
    // server sent.
    got += rest.bytes;
    EXPECT_TRUE(rest.closed) << "the connection stayed open";
    // One request was sent, so one reply comes back.
    EXPECT_EQ(got.find("HTTP/1.", got.find("HTTP/1.") + 1), std::string::npos) << got;
    if (!row.body.empty()) {
      EXPECT_EQ(halvane_test::first_body(got), row.body);
    }
    expect_health(row.what);
  }
  // The refused delete must also have had no effect: the screen's file is still there after all
  // the rows.
  EXPECT_TRUE(std::filesystem::exists(tmp_.data_dir() / "project/screens/s1/screen.json"));
}

TEST_F(RequestFaults, ScreenSocketClosesWith1009PastItsMessageLimit) {
  namespace websocket = boost::beast::websocket;
  boost::asio::io_context ioc;
  websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port_});
  // The Host value carries the port and names the loopback address, so the handshake passes the
  // Host rule that the foreign rows fail.
  ws.handshake("127.0.0.1:" + std::to_string(port_), "/api/ws/screens/s1");
  boost::beast::flat_buffer buffer;
  ws.read(buffer);  // the first snapshot
  ws.text(true);
  const std::string small(1000, 'x');
  // Uses the overload without an error code, which throws on failure, so a connection already lost
  // at this point fails the test here.
  ws.write(boost::asio::buffer(small));  // ignored
  // 65,537 bytes, one more than 64 KiB.
  const std::string big(64 * 1024 + 1, 'x');
  boost::system::error_code ec;
  // The error code is taken but not checked, because the server may close while the message is
  // still being written. The reads below decide the result.
  ws.write(boost::asio::buffer(big), ec);
  // Snapshots may already be queued ahead of the close, so messages are read and dropped until a
  // read fails. The buffer is cleared each time because `read` appends to it.
  for (;;) {
    buffer.clear();
    ws.read(buffer, ec);
    if (ec) break;
  }
  // `closed` means a WebSocket close frame was exchanged. A connection that was simply dropped
  // would give another error and carry no close code to check.
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(ws.reason().code, websocket::close_code::too_big);
  expect_health("an oversized WebSocket message");
}

// An upload being read lies in the data folder, not in TMPDIR, and what a
// killed program leaves there or in the export folder goes at the next start.
TEST(SpooledUploads, LieInTheDataFolderAndGoAtTheNextStart) {
  namespace fs = std::filesystem;
  halvane_test::TempDir tmp;
  const fs::path spool = tmp.data_dir() / ".upload-tmp";
  const fs::path temp = tmp.root() / "tmp";
  // Gives 0 for a folder that does not exist as well as for an empty one, because the error code
  // stops the loop instead of throwing. The checks for 0 below accept either state.
  const auto count = [](const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  auto server = std::make_unique<halvane_test::RunningProcess>(halvane_test::served_program(tmp));
  ASSERT_TRUE(server->wait_for_err("已启动", 20s)) << server->err();
  const std::uint16_t port = halvane_test::started_port(server->err());
  ASSERT_NE(port, 0) << server->err();

  // Announces 8 MiB but sends 1 MiB, so the server is still waiting for the rest when it is
  // killed. The client must stay in scope until then, as it holds the connection open.
  halvane_test::TestClient upload(port);
  upload.write("POST /api/project/import/precheck HTTP/1.1\r\nHost: 127.0.0.1:" +
               std::to_string(port) +
               "\r\nContent-Type: application/zip\r\nContent-Length: 8388608\r\n\r\n" +
               std::string(1024 * 1024, 'P'));
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The file appears some time after the bytes are sent, so this polls for up to ten seconds. If
  // none appears, the check after the loop reports it.
  while (count(spool) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count(spool), 1u);
  EXPECT_EQ(count(temp), 0u);

  // Killed in the middle of the upload, with a download's package left too.
  const pid_t killed = server->pid();
  // Written by hand under the killed program's process id, standing for a package whose owner is
  // gone. The id is taken while the process still runs.
  const fs::path exported =
      tmp.data_dir() / ".export-tmp" / ("export-" + std::to_string(killed) + "-0.quarn.zip");
  fs::create_directories(exported.parent_path());
  { std::ofstream(exported) << "zip"; }
  // SIGKILL cannot be caught, so the program gets no chance to tidy up and the files stay for the
  // next start.
  server->send_signal(SIGKILL);
  (void)server->wait(10s);
  // Without a leftover file here, finding none after the restart would prove nothing, so the test
  // stops if this fails.
  ASSERT_EQ(count(spool), 1u);

  // Uses the same temporary folder, so the second program starts on the data the first one left.
  // The counts are taken only after its start line.
  server = std::make_unique<halvane_test::RunningProcess>(halvane_test::served_program(tmp));
  ASSERT_TRUE(server->wait_for_err("已启动", 20s)) << server->err();
  EXPECT_EQ(count(spool), 0u);
  EXPECT_FALSE(fs::exists(exported));
  server->send_signal(SIGTERM);
  EXPECT_EQ(server->wait(10s).exit_code, 0);
}

}  // namespace
