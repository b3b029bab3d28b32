// Replies whose body is also held in a sealed file, through a real loopback
// connection: the bytes on the wire are those of the same reply sent from
// memory, across keep-alive and HEAD, for a peer slow to read and for one
// that goes away in the middle of the body.

#include "server/support/raw_conn.hpp"
#include "server/support/router_harness.hpp"

#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/sealed_body.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using halvane::http::Request;
using halvane::http::Response;
using halvane::http::SealedBody;
using quarn_core::Async;

// The bytes a reply views and the file that holds them (or other bytes).
struct FiledBody {
  std::string text;
  std::unique_ptr<const SealedBody> file;
};

struct SealedReplies {
  std::mutex mutex;
  std::weak_ptr<const FiledBody> last;  // the body of the latest file reply

  // /file/<n> answers pattern_body(n) from its file, /copy/<n> the same bytes
  // from memory only, /decoy/<n> views n 'x' while its file holds the pattern.
  halvane::http::Service service() {
    return [this](Request& req) -> Async<Response> {
      const std::string_view path = req.path();
      const auto slash = path.find('/', 1);
      std::size_t n = 0;
      if (slash != std::string_view::npos)
        std::from_chars(path.data() + slash + 1, path.data() + path.size(), n);
      const std::string_view kind = path.substr(0, slash);
      auto body = std::make_shared<FiledBody>();
      const std::string pattern = halvane_test::pattern_body(n);
      body->text = kind == "/decoy" ? std::string(n, 'x') : pattern;
      const std::span bytes(reinterpret_cast<const unsigned char*>(body->text.data()),
                            body->text.size());
      if (kind == "/copy") co_return Response::view(200, bytes, "application/json", body);
      body->file = SealedBody::of(pattern);
      const SealedBody* file = body->file.get();
      {
        const std::lock_guard lock(mutex);
        last = body;
      }
      co_return Response::view(200, bytes, "application/json", std::move(body), file);
    };
  }

  // Whether the latest file reply's body was let go within `limit`.
  bool released_within(std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        const std::lock_guard lock(mutex);
        if (last.expired()) return true;
      }
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
};

std::string filed_get(std::string_view target, std::string_view extra = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) +
         "\r\n";
}

// Everything the server sends for `requests`, written at once, until it closes.
std::string filed_exchange(std::uint16_t port, const std::string& requests) {
  halvane_test::RawConn conn(port);
  EXPECT_TRUE(conn.send(requests));
  const auto got = conn.read_until_close(20s);
  EXPECT_TRUE(got.closed) << "still open after: " << got.bytes.size() << " bytes";
  return got.bytes;
}

TEST(SealedReply, WireBytesAreThoseOfTheReplyFromMemory) {
  SealedReplies replies;
  halvane_test::TestServer server(replies.service());
  struct Row {
    std::string label;
    // Each request with KIND where /file or /copy goes; the last one closes.
    std::vector<std::string> requests;
  };
  const std::string close = "Connection: close\r\n";
  const Row rows[] = {
      {"one byte", {filed_get("KIND/1", close)}},
      {"keep-alive across bodies past the socket buffers and an empty one",
       {filed_get("KIND/70000"), filed_get("KIND/0"), filed_get("KIND/3145728"),
        filed_get("KIND/5", close)}},
      {"a HEAD reply is the header only, and the next reply follows it",
       {"HEAD KIND/70000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", filed_get("KIND/7", close)}},
      {"HTTP/1.0 kept alive, then closed",
       {"GET KIND/70000 HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n",
        "GET KIND/9 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string from_file;
    std::string from_memory;
    for (const std::string& r : row.requests) {
      std::string f = r;
      std::string m = r;
      f.replace(f.find("KIND"), 4, "/file");
      m.replace(m.find("KIND"), 4, "/copy");
      from_file += f;
      from_memory += m;
    }
    const std::string got = filed_exchange(server.port(), from_file);
    EXPECT_EQ(halvane_test::first_status(got), 200u) << got.substr(0, 200);
    EXPECT_TRUE(got == filed_exchange(server.port(), from_memory))
        << "differs; from the file: " << got.size() << " bytes";
  }
}

TEST(SealedReply, TheBodyIsTakenFromTheFile) {
  SealedReplies replies;
  halvane_test::TestServer server(replies.service());
  for (const std::size_t n : {std::size_t{1}, std::size_t{3145728}}) {
    SCOPED_TRACE(n);
    const std::string got = filed_exchange(
        server.port(), filed_get("/decoy/" + std::to_string(n), "Connection: close\r\n"));
    EXPECT_TRUE(halvane_test::first_body(got) == halvane_test::pattern_body(n))
        << got.substr(0, 200);
  }
}

// A window of a few KiB and a reader that pauses: the socket refuses more
// than it holds again and again, and the reply resumes each time.
TEST(SealedReply, ASlowReaderGetsTheWholeBody) {
  SealedReplies replies;
  halvane_test::TestServer server(replies.service());
  constexpr std::size_t kSize = 8 * 1024 * 1024;
  halvane_test::RawConn conn(server.port(), 4096);
  ASSERT_TRUE(conn.send(filed_get("/file/" + std::to_string(kSize), "Connection: close\r\n")));
  std::string got;
  for (int pause = 0; pause < 5; ++pause) {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(conn.read_until({}, 1ms, got));
  }
  ASSERT_LT(got.size(), kSize) << "the reply never had to wait for the reader";
  ASSERT_FALSE(conn.read_until({}, 30s, got)) << "still open after " << got.size() << " bytes";
  EXPECT_TRUE(halvane_test::first_body(got) == halvane_test::pattern_body(kSize))
      << got.size() << " bytes";
  const std::string copy = "/copy/" + std::to_string(kSize);
  EXPECT_TRUE(got == filed_exchange(server.port(), filed_get(copy, "Connection: close\r\n")));
}

// The reply ends and lets its body go once the peer has gone, and the server
// answers the next connection in full.
TEST(SealedReply, APeerThatLeavesMidBodyEndsTheReply) {
  SealedReplies replies;
  halvane_test::TestServer server(replies.service());
  constexpr std::size_t kSize = 8 * 1024 * 1024;
  struct Row {
    std::string label;
    std::size_t read_first;  // bytes taken before closing
  };
  const Row rows[] = {
      {"closed before reading anything", 0},
      {"closed after part of the body", 100000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    {
      halvane_test::RawConn conn(server.port(), 4096);
      ASSERT_TRUE(conn.send(filed_get("/file/" + std::to_string(kSize))));
      std::string got;
      while (got.size() < row.read_first) ASSERT_TRUE(conn.read_until({}, 20ms, got));
      std::this_thread::sleep_for(50ms);  // the reply waits for room
      // Closed with unread bytes: a reset.
    }
    EXPECT_TRUE(replies.released_within(5s));
    const std::string next =
        filed_exchange(server.port(), filed_get("/file/70000", "Connection: close\r\n"));
    EXPECT_TRUE(halvane_test::first_body(next) == halvane_test::pattern_body(70000));
  }
}

TEST(SealedBodyFile, HoldsTheBytesAndRefusesAnyChange) {
  const std::string text = halvane_test::pattern_body(10000);
  const auto body = SealedBody::of(text);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->size(), text.size());
  EXPECT_LT(::pwrite(body->fd(), "zz", 2, 0), 0);
  EXPECT_NE(::ftruncate(body->fd(), 10), 0);
  EXPECT_NE(::ftruncate(body->fd(), 20000), 0);
  EXPECT_NE(::fcntl(body->fd(), F_ADD_SEALS, 0), 0) << "the seals themselves can still change";
  std::string back(text.size() + 1, '\0');
  EXPECT_EQ(::pread(body->fd(), back.data(), back.size(), 0), static_cast<ssize_t>(text.size()));
  back.resize(text.size());
  EXPECT_TRUE(back == text);
}

}  // namespace
