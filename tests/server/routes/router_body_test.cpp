// Request bodies over loopback with the real route table: each route's limit,
// spooling of the raised-limit routes (whole across the spool's pieces, no
// file left by a body that failed), the media-type check before any body
// byte, and connections that stay usable after a body nobody read.

#include "server/support/fixture_assets.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"
#include "support/temp_dir.hpp"

#include "server/http/body.hpp"
#include "server/http/media_type.hpp"
#include "server/routes/app_router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

using halvane::http::Request;
using halvane::http::Response;
using halvane::routes::Route;
using halvane_test::HttpReply;
using halvane_test::TestClient;
using halvane_test::TestServer;
using quarn_core::Async;

// Compared for equality with the whole 413 body, so declared and chunked bodies must be refused
// with the same text.
const std::string kTooLarge = "Failed to buffer the request body: length limit exceeded";

// What the test handlers saw.
struct Seen {
  // Guards the fields below: handlers write them while serving, and the test body reads them from
  // its own thread.
  std::mutex m;
  int went_on = 0;  // handlers that got their whole body
  std::filesystem::path spool_path;
  // Sampled inside the handler, while the file is still owned there. Without it, a missing file
  // after the reply would not show that one had ever been written.
  bool spool_existed = false;
};

// A JSON route reads like the extraction will: media type first, then the body.
Async<Response> read_json(Seen& seen, Request& req) {
  // Returns before read_all is awaited, so a wrong media type is answered with the body untouched,
  // whatever its size.
  if (auto refusal = halvane::http::json_content_type_rejection(req.headers())) co_return *refusal;
  auto body = co_await req.body().read_all();
  // A failed read turns into its own response here, ahead of the count below, so went_on rises
  // only for bodies that arrived whole.
  if (!body) co_return body.error().response();
  // Taken after the last co_await, so the mutex is not held across a suspension.
  std::lock_guard lock(seen.m);
  ++seen.went_on;
  // Size and hash stand in for the body, which keeps replies short for megabyte bodies. std::hash
  // need only agree within one run, and the test computes its side in the same process.
  co_return Response::text(200, "read " + std::to_string(body->size()) + " " +
                                    std::to_string(std::hash<std::string>{}(*body)));
}

Async<Response> spool(Seen& seen, Request& req) {
  // The result owns the spooled file and stays in scope to the end of the coroutine, so the path
  // can be opened and checked below.
  auto file = co_await req.body().spool();
  if (!file) co_return file.error().response();
  std::ifstream in(file->path(), std::ios::binary);
  std::ostringstream s;
  // Reads back what is on disk, so the hash covers the written bytes and not just the reported
  // size. For an empty file the insertion sets failbit on s, but s.str() is still the empty
  // string, which is what the zero-length case expects.
  s << in.rdbuf();
  std::lock_guard lock(seen.m);
  ++seen.went_on;
  seen.spool_path = file->path();
  seen.spool_existed = std::filesystem::exists(file->path());
  co_return Response::text(200, "spooled " + std::to_string(file->size()) + " " +
                                    std::to_string(std::hash<std::string>{}(s.str())));
}

// Builds the text that read_json and spool reply with and must change along with them. A 1000-byte
// body with verb "spooled" gives "spooled 1000 " followed by its hash.
std::string expected_read(const std::string& verb, const std::string& body) {
  return verb + " " + std::to_string(body.size()) + " " +
         std::to_string(std::hash<std::string>{}(body));
}

class Bodies : public ::testing::Test {
 protected:
  // The real table; reading handlers on three routes, and the package precheck
  // limit lowered so its boundary can be crossed quickly on the same code path.
  explicit Bodies(std::uint64_t precheck_limit = 1000, std::size_t spool_slots = 0) {
    // Handlers and the limit are changed in this local list, which is moved into the service
    // below; edits have to come before that move.
    auto routes = halvane::routes::routes_from(halvane::routes::route_table());
    // The lambda is no coroutine itself: it hands on the one read_json creates, so nothing
    // suspends inside the lambda. The route keeps the table's own limit, which the boundary cases
    // rely on.
    halvane_test::route_named(routes, "halvane::api::put_datasource").handler =
        [this](const halvane::AppState&, Request& r) { return read_json(seen_, r); };
    halvane_test::route_named(routes, "halvane::plugins_api::upload_zip").handler =
        [this](const halvane::AppState&, Request& r) { return spool(seen_, r); };
    auto& precheck = halvane_test::route_named(routes, "halvane::backup_api::import_precheck");
    // Pins the table's real value, 512 MiB, before the next line replaces it. An ASSERT would not
    // compile here, because a constructor cannot return its result.
    EXPECT_EQ(precheck.body_limit, 536'870'912u);
    precheck.body_limit = precheck_limit;
    precheck.handler = [this](const halvane::AppState&, Request& r) { return spool(seen_, r); };
    // Answers without looking at its body.
    halvane_test::route_named(routes, "halvane::tags_api::create_tag").handler =
        [](const halvane::AppState&, Request&) -> Async<Response> {
      co_return Response::text(201, "made");
    };
    // The directory has to exist even if nothing is spooled, since iterating over a missing one
    // throws in spooled_files_left.
    std::filesystem::create_directories(spool_dir());
    halvane::http::ConnectionOptions options;
    options.spool_dir = spool_dir();
    // Zero means the option keeps its default, not that there are no slots.
    if (spool_slots > 0) options.spool_slots = std::make_shared<halvane::http::SpoolSlots>(spool_slots);
    server_ = std::make_unique<TestServer>(
        halvane::routes::app_service(halvane_test::routing_state(),
                                     {.api = std::move(routes),
                                      .mcp = std::nullopt,
                                      .assets = &halvane_test::fixture_console_assets}),
        options);
  }

  std::filesystem::path spool_dir() const { return tmp_.root() / "spool"; }
  // Spooled files still there, once the server had a few seconds to finish.
  std::size_t spooled_files_left() const {
    using namespace std::chrono;
    // Polling is needed because a client can be gone before the server has dropped the file. An
    // empty directory returns 0 at once; otherwise the count is returned after the deadline.
    const auto until = steady_clock::now() + seconds(10);
    for (;;) {
      std::size_t n = 0;
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(spool_dir())) ++n;
      if (n == 0 || steady_clock::now() > until) return n;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  std::uint16_t port() const { return server_->port(); }
  // Locks seen_.m, which is not recursive, so it must not be called while a test holds that lock.
  int went_on() {
    std::lock_guard lock(seen_.m);
    return seen_.went_on;
  }

  Seen seen_;
  halvane_test::TempDir tmp_;
  // Declared last and so destroyed first: the handlers refer to seen_, and the spool directory
  // lies under tmp_.
  std::unique_ptr<TestServer> server_;
};

// The package precheck takes a few MiB, so a body can fail after several
// pieces were written.
class LargeSpools : public Bodies {
 protected:
  // 3 MiB is 3,145,728 bytes: below the 5 MiB body that must be refused, above the 2,500,000
  // declared by the client that leaves early.
  LargeSpools() : Bodies(3 * 1024 * 1024) {}
};

TEST_F(Bodies, LimitsOfTheRealTable) {
  struct Case {
    std::string method, path, type;
    std::size_t size;
    bool chunked;
    unsigned status;
    std::string verb;  // of the reply when the body was taken
  };
  // Limits are tested at the last accepted size and one byte more, with a declared length and
  // chunked: 2,097,152 passes and 2,097,153 fails on the JSON route. The upload route takes
  // 2,097,153, which shows that its limit is higher.
  const Case cases[] = {
      {"PUT", "/api/datasource", "application/json", 2'097'152, false, 200, "read"},
      {"PUT", "/api/datasource", "application/json", 2'097'153, false, 413, ""},
      {"PUT", "/api/datasource", "application/json", 2'097'152, true, 200, "read"},
      {"PUT", "/api/datasource", "application/json", 2'097'153, true, 413, ""},
      {"POST", "/api/plugins/upload", "application/zip", 2'097'153, false, 200, "spooled"},
      {"POST", "/api/plugins/upload", "application/zip", 2'097'153, true, 200, "spooled"},
      {"POST", "/api/project/import/precheck", "application/zip", 1000, false, 200, "spooled"},
      {"POST", "/api/project/import/precheck", "application/zip", 1001, false, 413, ""},
      {"POST", "/api/project/import/precheck", "application/zip", 1000, true, 200, "spooled"},
      {"POST", "/api/project/import/precheck", "application/zip", 1001, true, 413, ""},
      {"POST", "/api/project/import/precheck", "application/zip", 0, false, 200, "spooled"},
      // The media type is judged before any byte: not 413.
      {"PUT", "/api/datasource", "text/plain", 3 * 1024 * 1024, false, 415, ""},
      {"PUT", "/api/datasource", "text/plain", 3 * 1024 * 1024, true, 415, ""},
  };
  for (const Case& c : cases) {
    const std::string what =
        c.method + " " + c.path + " " + std::to_string(c.size) + (c.chunked ? " chunked" : "");
    // One server serves the whole table, so the count is compared with its value before this case.
    const int before = went_on();
    const std::string body = halvane_test::pattern_body(c.size);
    // A fresh connection per case, because some of the refusals close theirs.
    TestClient client(port());
    const HttpReply r =
        c.chunked
            ? client.send_raw(halvane_test::chunked_request(c.method, c.path, port(), c.type, body))
            : client.request(c.method, c.path, {{"Content-Type", c.type}}, body);
    EXPECT_EQ(r.status, c.status) << what;
    if (c.status == 200) {
      EXPECT_EQ(r.body, expected_read(c.verb, body)) << what;
      EXPECT_EQ(went_on(), before + 1) << what;
    } else {
      EXPECT_EQ(went_on(), before) << what << ": the handler went on";
    }
    if (c.status == 413) {
      EXPECT_EQ(r.body, kTooLarge) << what;
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << what;
      // A declared length over the limit cannot be dropped: the connection ends.
      if (!c.chunked) {
        EXPECT_TRUE(r.closes()) << what;
      }
    }
    if (c.status == 415) {
      EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`") << what;
    }
  }
}

TEST_F(Bodies, SpooledFileLivesOnlyForTheHandler) {
  TestClient client(port());
  const std::string body = halvane_test::pattern_body(300'000);
  const HttpReply r =
      client.request("POST", "/api/plugins/upload", {{"Content-Type", "application/zip"}}, body);
  ASSERT_EQ(r.status, 200u);
  std::lock_guard lock(seen_.m);
  EXPECT_TRUE(seen_.spool_existed);
  // An empty path does not exist either, so without this check the next one would pass with
  // nothing recorded.
  EXPECT_FALSE(seen_.spool_path.empty());
  // Checked without polling: the file has to be gone by the time the client has read the reply.
  EXPECT_FALSE(std::filesystem::exists(seen_.spool_path));
}

TEST_F(Bodies, SpooledBodiesArriveWholeAcrossPieces) {
  constexpr std::size_t kMib = 1024 * 1024;
  // Sizes lie just below, on and above 1 MiB, and 3 * kMib + 7 is 3,145,735, which ends in a short
  // remainder. A lost, repeated or reordered piece would change the hash.
  for (const std::size_t size : {std::size_t{1}, kMib - 1, kMib, kMib + 1, 3 * kMib + 7}) {
    for (const bool chunked : {false, true}) {
      const std::string what = std::to_string(size) + (chunked ? " chunked" : "");
      const std::string body = halvane_test::pattern_body(size);
      TestClient client(port());
      const HttpReply r = chunked
                              ? client.send_raw(halvane_test::chunked_request(
                                    "POST", "/api/plugins/upload", port(), "application/zip", body))
                              : client.request("POST", "/api/plugins/upload",
                                               {{"Content-Type", "application/zip"}}, body);
      EXPECT_EQ(r.status, 200u) << what;
      EXPECT_EQ(r.body, expected_read("spooled", body)) << what;
    }
  }
  EXPECT_EQ(spooled_files_left(), 0u);
}

// Bodies spooled at once are bounded across connections.
class OneSpoolSlot : public Bodies {
 protected:
  // The limit of 1000 is for the precheck route; this test spools through the upload route, so the
  // single slot is what matters.
  OneSpoolSlot() : Bodies(1000, 1) {}
};

TEST_F(OneSpoolSlot, ASpoolWhileAnotherRunsIsRefusedUnread) {
  const std::string body = halvane_test::pattern_body(2 * 1024 * 1024);
  const std::string head = "POST /api/plugins/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/zip\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  TestClient first(port());
  // Half of the declared 2,097,152 bytes keeps the handler waiting for the rest, and the slot
  // taken.
  first.write(head + body.substr(0, body.size() / 2));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A file in the directory is the sign that the first request holds the slot. Sending the second
  // earlier could let it win the slot instead.
  while (std::filesystem::is_empty(spool_dir()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(std::filesystem::is_empty(spool_dir()));

  {
    // Answered while most of its body is still unsent.
    TestClient second(port());
    second.write(head + body.substr(0, 1024));
    const HttpReply r = second.read_reply();
    EXPECT_EQ(r.status, 503u) << r.body;
    EXPECT_TRUE(r.closes());
  }
  first.write(body.substr(body.size() / 2));
  HttpReply r = first.read_reply();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, expected_read("spooled", body));
  // The slot came back with the file.
  TestClient third(port());
  r = third.request("POST", "/api/plugins/upload", {{"Content-Type", "application/zip"}}, body);
  EXPECT_EQ(r.status, 200u);
  // The first and third requests; the refused second one did not reach the count.
  EXPECT_EQ(went_on(), 2);
  EXPECT_EQ(spooled_files_left(), 0u);
}

TEST_F(LargeSpools, FailedBodyLeavesNoSpooledFile) {
  const std::string body = halvane_test::pattern_body(5 * 1024 * 1024);
  {
    // Past the limit after three pieces: 413, nothing kept.
    TestClient client(port());
    const HttpReply r = client.send_raw(halvane_test::chunked_request(
        "POST", "/api/project/import/precheck", port(), "application/zip", body));
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.body, kTooLarge);
  }
  {
    // The client leaves halfway through a declared length.
    TestClient client(port());
    // The declared 2,500,000 bytes are within the limit, so this body can fail only by being cut
    // off.
    client.write(
        "POST /api/project/import/precheck HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/zip\r\nContent-Length: 2500000\r\n\r\n");
    // The client is destroyed at the end of this block, leaving 1,200,000 declared bytes unsent.
    client.write(std::string_view(body).substr(0, 1'300'000));
  }
  EXPECT_EQ(went_on(), 0);
  // No reply tells the test when the server has noticed the disconnect, so the wait inside this
  // call is essential.
  EXPECT_EQ(spooled_files_left(), 0u);
}

TEST_F(Bodies, UnreadBodyLeavesTheConnectionUsable) {
  TestClient client(port());
  const std::string mib = halvane_test::pattern_body(1024 * 1024);
  // The handler ignores the 1,048,576 bytes, so the server has to get past them before it can
  // parse the next request.
  HttpReply r = client.request("POST", "/api/tags", {{"Content-Type", "application/json"}}, mib);
  EXPECT_EQ(r.status, 201u);
  EXPECT_FALSE(r.closes());
  // Chunked as well.
  r = client.send_raw(
      halvane_test::chunked_request("POST", "/api/tags", port(), "application/json", mib));
  EXPECT_EQ(r.status, 201u);
  EXPECT_FALSE(r.closes());
  // The next requests on the same connection parse from their first byte.
  const std::string small = "{\"mode\":\"sim\"}";
  // Leftover body bytes would be taken for the start of this request. The reply must begin "read
  // 14", the length of small.
  r = client.request("PUT", "/api/datasource", {{"Content-Type", "application/json"}}, small);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, expected_read("read", small));
  r = client.request("GET", "/api/health");
  EXPECT_EQ(r.status, 200u);
}

TEST_F(Bodies, UnreadBodyOverTheLimitClosesAfterTheReply) {
  TestClient client(port());
  const HttpReply r = client.request("POST", "/api/tags", {{"Content-Type", "application/json"}},
                                     halvane_test::pattern_body(2'097'153));
  // Still 201 and not 413: this handler does not read its body, so the excess shows only in the
  // closed connection.
  EXPECT_EQ(r.status, 201u);
  EXPECT_TRUE(r.closes());
}

TEST_F(Bodies, ContinueIsSentWhenTheHandlerAsksForTheBody) {
  TestClient client(port());
  const std::string body = "{\"mode\":\"sim\"}";
  // Only the head is sent, so the handler's read finds no body yet and has to prompt the client
  // for it.
  client.write(
      "PUT /api/datasource HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Expect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  // Read before the body is written, which proves that the interim reply did not depend on body
  // bytes arriving.
  EXPECT_EQ(client.read_interim(), "HTTP/1.1 100 Continue\r\n\r\n");
  client.write(body);
  const HttpReply r = client.read_reply();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, expected_read("read", body));
}

}  // namespace
