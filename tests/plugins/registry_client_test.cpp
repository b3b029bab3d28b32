/*
 * Runs the registry's HTTP fetches against a scripted fake gateway and checks the body or the
 * exact error text that comes back. A typical test scripts replies by path, builds a client with
 * make_client, calls fetch and compares the result, often with the request count the gateway kept.
 * The count shows what was really sent, so a refusal can be told from a failed attempt. Stalled
 * replies are scripted to last longer than the client's total time-out, which makes the time-out,
 * the flag or the cancellation the only way out. Messages are compared as full Chinese strings in
 * many places, so rewording one in the client breaks tests here.
 */
#include "plugins/registry/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugins/tls_fake.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/run_awaitable.hpp"

namespace {

namespace registry = quarn_plugins::registry;
using halvane_test::FakeUltoGateway;
using halvane_test::ScriptedReply;
using namespace std::chrono_literals;

// The process's own proxy variables must not reach these tests.
quarn_core::http::Client make_client(std::chrono::milliseconds total = 5s,
                                     std::map<std::string, std::string> env = {},
                                     std::optional<std::string> ca = std::nullopt) {
  registry::ClientSetup setup;
  setup.environment = quarn_platform::Environment::of(std::move(env));
  // Left at nullopt, the client gets no authorities of its own to verify with; the TLS test
  // depends on that difference.
  setup.ca_pem = std::move(ca);
  auto c = registry::client(total, std::move(setup));
  EXPECT_TRUE(c) << c.error().message();
  return *c;
}

// Runs the coroutine to its end before returning, so tests read as plain sequential code. The
// default cap is 1048576 bytes, far above the bodies served here, so the cap matters only where a
// test passes its own.
quarn_core::Result<std::string> fetch(const quarn_core::http::Client& client, std::string url,
                                      std::uint64_t cap = 1 << 20) {
  return halvane_test::run_awaitable(registry::fetch_capped(client, std::move(url), cap));
}

// The location goes out exactly as given, so a test can send relative, absolute or empty targets.
ScriptedReply redirect_to(std::string location, unsigned status = 302) {
  ScriptedReply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// Sets neither headers nor body: with 302 this is a redirect that names no target, with 204 a
// success without content.
ScriptedReply status_only(unsigned status) {
  ScriptedReply r;
  r.status = status;
  return r;
}

// The head is held back for 30 s, so a client with a shorter total time-out gives up before it has
// seen even a status line.
ScriptedReply silent() {
  ScriptedReply r;
  r.delay_before_head = 30s;
  return r;
}

ScriptedReply body(std::string bytes, halvane_test::HeaderList headers = {}) {
  ScriptedReply r;
  r.headers = std::move(headers);
  r.body = std::move(bytes);
  return r;
}

TEST(RegistryFetch, FollowsFourRedirectsAndRefusesTheFifth) {
  FakeUltoGateway gw;
  // Relative, absolute and every redirect status, as servers send them.
  gw.set_default("/a0", redirect_to("/a1", 301));
  gw.set_default("/a1", redirect_to(gw.base_url() + "/a2", 302));
  // Without a leading slash the target resolves against the current path: "a3" seen at /a2 becomes
  // /a3.
  gw.set_default("/a2", redirect_to("a3", 303));
  gw.set_default("/a3", redirect_to("./a4?x=1", 307));
  gw.set_default("/a4", body("index"));
  const auto client = make_client();
  const auto four = fetch(client, gw.base_url() + "/a0");
  ASSERT_TRUE(four) << four.error().message();
  EXPECT_EQ(*four, "index");
  // One original request plus four follow-ups, /a0 to /a4.
  EXPECT_EQ(gw.request_count(), 5u);

  // Here /b0 to /b4 all redirect, so reaching /b5 would take a fifth follow-up.
  for (int i = 0; i < 5; ++i)
    gw.set_default("/b" + std::to_string(i), redirect_to("/b" + std::to_string(i + 1), 308));
  gw.set_default("/b5", body("never"));
  const std::string url = gw.base_url() + "/b0";
  const auto five = fetch(client, url);
  ASSERT_FALSE(five);
  // The message names the URL first asked for, not the hop where the chain stopped; the particular
  // reason is kept in the causes.
  EXPECT_EQ(five.error().message(), "连不上 " + url + "：重定向被拦下（公网要 https）");
  EXPECT_EQ(five.error().causes(), std::vector<std::string>{"重定向太多次"});
  // An error alone would not prove that the last target was left alone, so the recorded requests
  // are searched for it.
  for (const auto& r : gw.requests()) EXPECT_NE(r.target, "/b5");
}

TEST(RegistryFetch, RedirectToARefusedAddressIsNeverFollowed) {
  FakeUltoGateway gw;
  // Plain http to an address that is neither loopback nor private.
  gw.set_default("/public", redirect_to("http://198.51.100.1/index.json"));
  // The host is loopback, so the user name and password are what this row adds.
  gw.set_default("/account", redirect_to("https://user:pw@127.0.0.1/"));
  // An empty reference resolves to the URL it was found at, so this path redirects to itself.
  gw.set_default("/nowhere", redirect_to(""));
  gw.set_default("/none", status_only(302));
  const auto client = make_client();
  for (const char* path : {"/public", "/account", "/nowhere", "/none"}) {
    SCOPED_TRACE(path);
    const std::string url = gw.base_url() + path;
    const auto got = fetch(client, url);
    ASSERT_FALSE(got);
    // The refusal, not a time-out or a failed connection: nothing was tried.
    EXPECT_EQ(got.error().message(), "连不上 " + url + "：重定向被拦下（公网要 https）");
  }
  // The chain to the empty Location stays on the same address and so is
  // counted like any other: four follow-ups, then the refusal.
  EXPECT_EQ(gw.request_count(), 3u + 5u);
}

TEST(RegistryFetch, SendsItsUserAgentAndAsksForNoContentCoding) {
  FakeUltoGateway gw;
  // The length is given because the data holds zero bytes; built from the literal alone, the
  // string would end after 3 bytes instead of 21.
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x04\x00\x43\xbe\xb7\xe8\x01\x00\x00\x00", 21);
  gw.set_default("/gz", body(gz, {{"Content-Encoding", "gzip"}}));
  // With the cap at exactly the 21 bytes sent, counting a single byte more would turn this into a
  // refusal.
  const auto got = fetch(make_client(), gw.base_url() + "/gz", gz.size());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, gz);  // counted and returned as sent
  const auto requests = gw.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("User-Agent"), "halvane-plugins/0.2.0");
  EXPECT_FALSE(requests[0].header("Accept-Encoding"));
}

// One reply fetched under the cap. The error holds only the text after the URL, since the test
// puts the URL and a blank in front of it.
struct CapRow {
  const char* what;
  ScriptedReply reply;
  std::string error;  // empty: the body is expected back
};

// The cap is inclusive: 1000 bytes pass and 1001 fail. A stated length is judged from the head,
// while a chunked body has to be counted as it arrives, which is why the two refusals are worded
// differently.
TEST(RegistryFetch, NeverReadsPastTheCap) {
  constexpr std::uint64_t kCap = 1000;
  const std::string exact(kCap, 'x');
  const std::string over(kCap + 1, 'x');
  ScriptedReply held_back = body(over);
  held_back.stall_after_head = 30s;  // the body would come only after the client gave up

  std::vector<CapRow> rows;
  rows.push_back({"exact, stated", body(exact), ""});
  rows.push_back({"exact, chunked", ScriptedReply::chunked(200, {}, {exact.substr(0, 600), exact.substr(600)}), ""});
  // The stated 1001 is enough to refuse. A client that waited for the body would run into its 5 s
  // time-out and report that instead.
  rows.push_back({"stated above, body held back", held_back, "太大（1001 字节，上限 1000）"});
  // No length is stated here, so the message can only say that more than 1000 bytes came.
  rows.push_back({"chunked above", ScriptedReply::chunked(200, {}, {exact, "y"}), "太大（超过 1000 字节）"});
  rows.push_back({"chunked far above", ScriptedReply::chunked(200, {}, {over + over}), "太大（超过 1000 字节）"});
  rows.push_back({"no content", status_only(204), ""});

  FakeUltoGateway gw;
  const auto client = make_client(5s);
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Queued just before its own fetch, so the rows can share one path.
    gw.enqueue("/p", row.reply);
    const std::string url = gw.base_url() + "/p";
    const auto got = fetch(client, url, kCap);
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, row.reply.status == 204 ? "" : exact);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), url + " " + row.error);
      // Too much from the registry is the registry's failure, not the caller's.
      EXPECT_EQ(got.error().kind(), quarn_core::ErrorKind::upstream);
    }
  }
}

TEST(RegistryFetch, ReportsStatusTimeOutsAndFailedConnections) {
  FakeUltoGateway gw;
  gw.set_default("/missing", ScriptedReply::json("{}", 404));
  gw.set_default("/broken", ScriptedReply::json("{}", 503));
  gw.set_default("/silent", silent());
  // The head and 10 of 100 bytes arrive, then nothing for 30 s. The time-out therefore strikes
  // during the body, and the message speaks of an interrupted download rather than a failed
  // connection.
  ScriptedReply stalls = body(std::string(100, 'x'));
  stalls.stall_after_head = 30s;
  stalls.body_bytes_before_stall = 10;
  gw.set_default("/stalls", stalls);
  const std::string closed = "http://127.0.0.1:" + std::to_string(halvane_test::closed_local_port()) + "/i";

  struct Row {
    std::string url;
    std::string message;
  };
  const std::vector<Row> rows = {
      {gw.base_url() + "/missing", gw.base_url() + "/missing 返回 404 Not Found"},
      {gw.base_url() + "/broken", gw.base_url() + "/broken 返回 503 Service Unavailable"},
      {gw.base_url() + "/silent", "连不上 " + gw.base_url() + "/silent：超时"},
      {gw.base_url() + "/stalls", "下载 " + gw.base_url() + "/stalls 中断：超时"},
      {closed, "连不上 " + closed + "：连接失败"},
  };
  // One second is well below the 30 s stalls, so both end by time-out while the test stays short.
  const auto client = make_client(1s);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    const auto got = fetch(client, row.url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), row.message);
  }
}

TEST(RegistryFetch, AnAbandonedExchangeEndsWithoutWaitingForItsTimeOut) {
  FakeUltoGateway gw;
  ScriptedReply stalls = body(std::string(100, 'x'));
  stalls.stall_after_head = 60s;
  stalls.body_bytes_before_stall = 10;
  gw.set_default("/stalls", stalls);
  // The 30 s total lies below the 60 s stall, so an ignored flag would show up as a time-out
  // error.
  const auto client = make_client(30s);
  std::atomic<bool> abandoned{false};
  // The blocking call occupies the test's thread, so the flag is set from another one. Waiting for
  // the first request makes sure that the exchange has begun before it is abandoned.
  std::thread giver_up([&] {
    while (gw.request_count() == 0) std::this_thread::sleep_for(10ms);
    abandoned = true;
  });
  const auto got = registry::fetch_capped_blocking(client, gw.base_url() + "/stalls", 1000, &abandoned);
  // Joined before the first ASSERT, because a failed ASSERT returns at once and destroying a
  // joinable std::thread ends the process.
  giver_up.join();
  ASSERT_FALSE(got);
  // Had the flag been ignored, the total time-out would have ended it.
  EXPECT_EQ(got.error().message().find("超时"), std::string::npos) << got.error().message();
}

TEST(RegistryFetch, ACancelledCallEndsItsTransfer) {
  FakeUltoGateway gw;
  ScriptedReply stalls = body(std::string(100, 'x'));
  stalls.stall_after_head = 60s;
  stalls.body_bytes_before_stall = 10;
  gw.set_default("/stalls", stalls);
  const auto client = make_client(30s);

  // Transfer, timer and cancellation share this context and run on the one thread inside run(), so
  // emit cannot race with the coroutine it cancels.
  boost::asio::io_context ioc;
  boost::asio::cancellation_signal cancel;
  std::optional<quarn_core::Result<std::string>> out;
  boost::asio::co_spawn(
      ioc, registry::fetch_capped(client, gw.base_url() + "/stalls", 1000),
      boost::asio::bind_cancellation_slot(
          cancel.slot(), [&](std::exception_ptr, quarn_core::Result<std::string> r) { out = std::move(r); }));
  boost::asio::steady_timer poll(ioc);
  // A std::function, because the handler has to name it to arm the timer again. The captured
  // references stay valid since run() returns within this scope.
  std::function<void()> wait_for_request = [&] {
    poll.expires_after(10ms);
    poll.async_wait([&](boost::system::error_code) {
      if (gw.request_count() == 0) return wait_for_request();
      // Terminal is the cancellation type a spawned coroutine honours by default. The timer is not
      // armed again after this, so run() returns once the transfer has ended.
      cancel.emit(boost::asio::cancellation_type::terminal);
    });
  };
  wait_for_request();
  ioc.run();
  // Empty here would mean that the completion handler did not run at all.
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  // Had the cancellation been ignored, the total time-out would have ended it.
  EXPECT_EQ(out->error().message().find("超时"), std::string::npos) << out->error().message();
}

struct ProxyRow {
  const char* what;
  std::map<std::string, std::string> env;
  bool through_proxy;
};

TEST(RegistryFetch, TakesTheEnvironmentsProxyExceptWhereItMustNot) {
  FakeUltoGateway proxy;
  const std::string lan = "http://nas/index.json";
  // A proxy receives the whole URL as its request target, so the reply is stored under the URL
  // instead of a path.
  proxy.set_default(lan, body("via proxy"));
  // A name that resolves to this machine without any lookup, on a port that
  // nothing serves: reached directly it fails at once.
  const std::string bypassed =
      "http://nas.localhost:" + std::to_string(halvane_test::closed_local_port()) + "/index.json";
  // Scripted although it should stay unused: if the client wrongly went through the proxy, the
  // fetch would succeed and the row would fail.
  proxy.set_default(bypassed, body("via proxy"));

  const std::vector<ProxyRow> rows = {
      {"lower case", {{"http_proxy", proxy.base_url()}}, true},
      {"upper case", {{"HTTP_PROXY", proxy.base_url()}}, true},
      {"lower no_proxy", {{"http_proxy", proxy.base_url()}, {"no_proxy", "nas.localhost"}}, false},
      {"upper NO_PROXY", {{"HTTP_PROXY", proxy.base_url()}, {"NO_PROXY", "nas.localhost"}}, false},
      {"https variable only", {{"https_proxy", proxy.base_url()}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The proxy is shared by the rows, so its count is compared with the value before this fetch.
    const auto before = proxy.request_count();
    const std::string url = row.through_proxy ? lan : bypassed;
    const auto got = fetch(make_client(2s, row.env), url);
    if (row.through_proxy) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, "via proxy");
      const auto requests = proxy.requests();
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().target, lan);  // the absolute form a proxy is sent
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "连不上 " + url + "：连接失败");
      EXPECT_EQ(proxy.request_count(), before);
    }
  }

  // Loopback is always reached directly, even past a dead proxy.
  FakeUltoGateway index;
  index.set_default("/index.json", body("{}"));
  // Nothing listens on this port, so a client that used the proxy would fail to connect.
  const std::string dead = "http://127.0.0.1:" + std::to_string(halvane_test::closed_local_port());
  const auto direct =
      fetch(make_client(2s, {{"http_proxy", dead}, {"HTTP_PROXY", dead}}), index.base_url() + "/index.json");
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(*direct, "{}");
}

TEST(RegistryFetch, VerifiesTlsAgainstTheGivenAuthoritiesOrTheSystemStore) {
  const auto pki = halvane_test::make_test_pki();
  ASSERT_TRUE(pki) << "could not make the test certificates";
  halvane_test::TlsFake server(*pki, "signed index");
  const std::string url = server.base_url() + "/index.json";

  const auto trusted = fetch(make_client(5s, {}, pki->ca_pem), url);
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(*trusted, "signed index");

  // The same server without its authority: the system store does not know the test certificates,
  // so verification has to fail.
  const auto system = fetch(make_client(5s), url);
  ASSERT_FALSE(system);
  const std::string prefix = "连不上 " + url + "：";
  // The reason's wording belongs to the TLS library, so only its presence is checked, and that it
  // is not a time-out.
  EXPECT_TRUE(system.error().message().starts_with(prefix)) << system.error().message();
  EXPECT_GT(system.error().message().size(), prefix.size());
  EXPECT_EQ(system.error().message().find("超时"), std::string::npos);
}

// Three kinds have a fixed text that replaces the client's own; the other kind passes the client's
// text on, cut to 160 characters.
TEST(RegistryShortErr, NamesTheFailureOrCutsTheClientsText) {
  using Kind = registry::ClientError::Kind;
  const std::string wide(170, 'x');
  std::string chinese;
  // This character takes 3 bytes in UTF-8. The expected cut keeps 160 characters, or 480 bytes;
  // cutting at 160 bytes would leave 53 characters and a broken one.
  for (int i = 0; i < 170; ++i) chinese += "断";
  std::string chinese_cut;
  for (int i = 0; i < 160; ++i) chinese_cut += "断";

  struct Row {
    registry::ClientError error;
    std::string text;
  };
  const std::vector<Row> rows = {
      {{Kind::timed_out, "Operation timed out after 1000 ms"}, "超时"},
      {{Kind::not_connected, "Failed to connect"}, "连接失败"},
      {{Kind::redirect, "重定向太多次"}, "重定向被拦下（公网要 https）"},
      {{Kind::other, "SSL certificate problem"}, "SSL certificate problem"},
      {{Kind::other, wide}, std::string(160, 'x')},
      {{Kind::other, chinese}, chinese_cut},
  };
  for (const auto& row : rows) EXPECT_EQ(registry::short_err(row.error), row.text);
}

TEST(RegistryClient, ManyFetchesRunAtOnce) {
  FakeUltoGateway gw;
  ScriptedReply slow = body("ok");
  // Held back long enough for the 20 requests to overlap at the gateway.
  slow.delay_before_head = 300ms;
  gw.set_default("/i", slow);
  const auto client = make_client(5s);
  std::vector<quarn_core::Async<quarn_core::Result<std::string>>> works;
  // Creating the coroutines starts nothing yet; they run when run_awaitables awaits them.
  for (int i = 0; i < 20; ++i) works.push_back(registry::fetch_capped(client, gw.base_url() + "/i", 10));
  const auto results = halvane_test::run_awaitables(std::move(works));
  for (const auto& r : results) EXPECT_TRUE(r && *r == "ok");
  // All 20 were open at one moment, so the shared client neither queues them nor limits them to
  // fewer.
  EXPECT_EQ(gw.max_in_flight(), 20u);
}

}  // namespace
