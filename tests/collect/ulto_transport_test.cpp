/*
 * Exercises post_json and the creation of a driver: how replies, delays and broken connections
 * turn into a JSON object or an error text, what a request looks like on the wire, and which state
 * drivers share. Most cases run against a fake gateway that scripts the reply and records the
 * requests. The rest use a closed local port or need no connection. Timing cases depend on the gap
 * between the scripted delay and the driver's time-out, so the two have to be changed together.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "collect/ulto/base_url.hpp"
#include "collect/ulto/driver.hpp"
#include "core/async/async.hpp"
#include "core/json/emitter.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/run_awaitable.hpp"

namespace {

namespace json = quarn_core::json;
using halvane_test::FakeUltoGateway;
using halvane_test::ScriptedReply;
using quarn_collect::ulto::UltoDriver;
using quarn_collect::ulto::UltoDriverOptions;
using namespace std::chrono_literals;

constexpr const char* kRead = "/v1/cms/io/read";

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, since an empty one is found at any position.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

UltoDriver make_driver(const std::string& address, std::chrono::milliseconds timeout,
                       UltoDriverOptions options = {}) {
  auto d = UltoDriver::create(address, timeout, options);
  EXPECT_TRUE(d.has_value()) << d.error();
  return std::move(*d);
}

// "ok <compact JSON>" or the error text.
std::string outcome(const quarn_collect::driver::DriverResult<json::Object>& r) {
  // Compact output has its keys sorted, so expected texts list "a" before "b" whatever order the
  // gateway sent.
  if (r) return "ok " + json::to_compact(json::Value(*r));
  return r.error().text();
}

ScriptedReply body(std::string text, unsigned status = 200) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(text);
  return r;
}

TEST(UltoTransport, ScriptedReplies) {
  // The error for invalid JSON quotes the start of the body. Of 300 characters 120 are kept, which
  // is 360 bytes in UTF-8, so the cut counts characters and not bytes.
  std::string han;
  for (int i = 0; i < 300; ++i) han += "汉";
  std::string han120;
  for (int i = 0; i < 120; ++i) han120 += "汉";

  // At 1500 ms the head comes well after the 500 ms time-out of its row.
  ScriptedReply late = ScriptedReply::json("{}");
  late.delay_before_head = 1500ms;
  ScriptedReply stalled = ScriptedReply::json(R"({"tagDatas":{"A":1}})");
  stalled.stall_after_head = 1500ms;
  // Head and five bytes of the body arrive before the pause, so the failure is reported as one of
  // reading, not of connecting.
  stalled.body_bytes_before_stall = 5;
  ScriptedReply slowish = ScriptedReply::json(R"({"ok":1})");
  // Lies between the 100 ms its row asks for and the 500 ms the driver really uses, so the request
  // succeeds only thanks to the floor.
  slowish.delay_before_head = 300ms;
  ScriptedReply moved = body("", 302);
  // Following this address would end in some other result than the expected HTTP 302 error.
  moved.headers = {{"Location", "http://127.0.0.1:1/elsewhere"}};

  struct Row {
    const char* name;
    ScriptedReply reply;
    std::chrono::milliseconds timeout;
    std::string expected;  // {base} stands for the driver's address
    bool prefix = false;   // the client's own error text follows
    std::size_t cap = quarn_collect::ulto::kMaxReplyBytes;
  };
  // The JSON around the padding takes 10 bytes, 8 before and 2 after. So 1014 characters make
  // exactly 1024 bytes and still pass, while 2000 make 2010 and exceed the cap. In the invalid
  // UTF-8 row the lone byte and the cut-off two-byte sequence each become one replacement
  // character.
  const Row rows[] = {
      {"object", ScriptedReply::json(R"({"b":[1,2],"a":"x"})"), 2s, R"(ok {"a":"x","b":[1,2]})"},
      {"204 empty", body("", 204), 2s, "ok {}"},
      {"200 blank", body(" \r\n\t\u3000 "), 2s, "ok {}"},
      {"500 with JSON", ScriptedReply::json(R"({"tagDatas":{}})", 500), 2s,
       "通讯断开或超时：ULTO 返回 HTTP 500（/v1/cms/io/read）"},
      {"302 not followed", moved, 2s, "通讯断开或超时：ULTO 返回 HTTP 302（/v1/cms/io/read）"},
      {"not JSON", body(han), 2s, "协议解析失败：ULTO 响应不是合法 JSON：" + han120},
      {"array", body("[1,2]"), 2s, "协议解析失败：ULTO 响应顶层必须是 JSON 对象"},
      {"null", body(" null "), 2s, "协议解析失败：ULTO 响应顶层必须是 JSON 对象"},
      {"invalid UTF-8", body("{\"v\":\"a\xff\xe6\xb1z\"}"), 2s, "ok {\"v\":\"a\uFFFD\uFFFDz\"}"},
      {"head late", late, 500ms, "通讯断开或超时：连接 ULTO（{base}）超时"},
      {"body stalls", stalled, 500ms, "通讯断开或超时：读取 ULTO 响应失败：", true},
      {"closed without reply", ScriptedReply::close_connection(), 2s,
       "通讯断开或超时：无法连接 ULTO（{base}）：", true},
      {"time-out floor", slowish, 100ms, R"(ok {"ok":1})"},
      {"over the cap", ScriptedReply::json(R"({"pad":")" + std::string(2000, 'p') + "\"}"), 2s,
       "通讯断开或超时：读取 ULTO 响应失败：响应体超过上限（1024 字节）", false, 1024},
      {"at the cap", ScriptedReply::json(R"({"pad":")" + std::string(1014, 'p') + "\"}"), 2s,
       R"(ok {"pad":")" + std::string(1014, 'p') + "\"}", false, 1024},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeUltoGateway gw;
    gw.enqueue(kRead, row.reply);
    UltoDriverOptions options;
    options.max_reply_bytes = row.cap;
    const auto driver = make_driver(gw.base_url(), row.timeout, options);
    const auto got = outcome(halvane_test::run_awaitable(driver.post_json(kRead, std::nullopt)));
    const std::string expected = replace_all(row.expected, "{base}", gw.base_url());
    // The tail of these errors is worded by the HTTP client, so the test fixes the start and
    // merely requires that something follows.
    if (row.prefix) {
      EXPECT_TRUE(got.starts_with(expected)) << got;
      EXPECT_GT(got.size(), expected.size()) << "the client's error text is missing";
    } else {
      EXPECT_EQ(got, expected);
    }
    // Shows that neither a failure nor the redirect led to a second request.
    EXPECT_EQ(gw.request_count(), 1u);
  }
}

// Nothing listens on the port, so the error has to name the address and carry the client's own
// text behind it.
TEST(UltoTransport, ClosedPortCannotConnect) {
  const std::string base = "http://127.0.0.1:" + std::to_string(halvane_test::closed_local_port());
  const auto driver = make_driver(base, 2s);
  const auto r = halvane_test::run_awaitable(driver.post_json(kRead, std::nullopt));
  ASSERT_FALSE(r.has_value());
  const std::string prefix = "通讯断开或超时：无法连接 ULTO（" + base + "）：";
  EXPECT_TRUE(r.error().text().starts_with(prefix)) << r.error();
  EXPECT_GT(r.error().text().size(), prefix.size());
}

// Proxy variables in the environment point at a dead port; the request must
// still go straight to the gateway.
TEST(UltoTransport, EnvironmentProxiesAreIgnored) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(halvane_test::closed_local_port());
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  // The optional keeps an unset variable apart from one set to an empty text, so each can be put
  // back as it was.
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // The value is copied before setenv runs, as that call may invalidate the pointer from getenv.
    saved.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
    setenv(n, dead.c_str(), 1);
  }
  // An exemption for local addresses would let the request through even if the driver obeyed the
  // proxy variables, and the test would prove nothing.
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");

  FakeUltoGateway gw;
  gw.set_default(kRead, ScriptedReply::json(R"({"ok":true})"));
  const auto driver = make_driver(gw.base_url(), 2s);
  const auto r = halvane_test::run_awaitable(driver.post_json(kRead, std::nullopt));

  // The saved variables are restored before the result is checked, so the dead proxy does not
  // outlast the request.
  for (const auto& s : saved) {
    if (s.value)
      setenv(s.name.c_str(), s.value->c_str(), 1);
    else
      unsetenv(s.name.c_str());
  }
  EXPECT_EQ(outcome(r), R"(ok {"ok":true})");
  EXPECT_EQ(gw.request_count(), 1u);
}

TEST(UltoTransport, RequestShape) {
  FakeUltoGateway gw;
  gw.set_default("/gw/v1/cms/io/read", ScriptedReply::json("{}"));
  gw.set_default("/gw/v1/ulto/base/heartbeat", ScriptedReply::json("{}"));
  // The path in the address is kept as a prefix and its final slash dropped, so "/gw/" plus
  // "/v1/cms/io/read" gives "/gw/v1/cms/io/read" without a doubled slash.
  const auto driver = make_driver(gw.base_url() + "/gw/", 2s);
  EXPECT_EQ(driver.base_url(), gw.base_url() + "/gw");

  const json::Value names(json::Object{{"tagNames", json::Array{"A", "B"}}});
  const std::string big(2 << 20, 'z');  // large enough for libcurl to want 100-continue
  const json::Value big_body(json::Object{{"pad", big}});
  ASSERT_TRUE(halvane_test::run_awaitable(driver.post_json(kRead, names)).has_value());
  ASSERT_TRUE(halvane_test::run_awaitable(driver.post_json("/v1/ulto/base/heartbeat", std::nullopt))
                  .has_value());
  ASSERT_TRUE(halvane_test::run_awaitable(driver.post_json(kRead, big_body)).has_value());

  const auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.method, "POST");
    // Counted as well as compared, so a second Accept header next to the right one would be
    // noticed.
    EXPECT_EQ(q.header_count("Accept"), 1u);
    EXPECT_EQ(q.header("Accept"), "application/json");
    ASSERT_TRUE(q.header("traceId").has_value());
    EXPECT_TRUE(q.header("traceId")->starts_with("halvane_")) << *q.header("traceId");
    // Holds for the 2 MiB request too, the one for which libcurl would otherwise add this header.
    EXPECT_EQ(q.header_count("Expect"), 0u);
  }
  EXPECT_EQ(reqs[0].target, "/gw/v1/cms/io/read");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"tagNames":["A","B"]})");

  EXPECT_EQ(reqs[1].target, "/gw/v1/ulto/base/heartbeat");
  // A request without a body must not claim a content type.
  EXPECT_EQ(reqs[1].header_count("Content-Type"), 0u);
  EXPECT_EQ(reqs[1].body, "");

  // The 10 extra bytes are the JSON around the padding, so 2097152 characters make a body of
  // 2097162 bytes and nothing was cut.
  EXPECT_EQ(reqs[2].body.size(), big.size() + 10);
}

TEST(UltoTransport, ConcurrentRequestsGetOneContiguousRangeOfTraceIds) {
  FakeUltoGateway gw;
  ScriptedReply reply = ScriptedReply::json("{}");
  // Holds each request open long enough for others to overlap with it, which the last check of
  // this test relies on.
  reply.delay_before_head = 100ms;
  gw.set_default(kRead, reply);
  std::vector<UltoDriver> drivers;
  for (int i = 0; i < 4; ++i) drivers.push_back(make_driver(gw.base_url(), 5s));

  std::vector<quarn_core::Async<quarn_collect::driver::DriverResult<json::Object>>> works;
  // Spreads the 32 requests over four separately created drivers, eight each, so the ids must come
  // from a counter that the drivers share.
  for (int i = 0; i < 32; ++i) works.push_back(drivers[i % 4].post_json(kRead, std::nullopt));
  const auto results = halvane_test::run_awaitables(std::move(works));
  for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error();

  std::set<std::uint64_t> ids;
  for (const auto& q : gw.requests()) {
    const auto id = q.header("traceId").value_or("");
    ASSERT_TRUE(id.starts_with("halvane_")) << id;
    // Skips the eight characters of "halvane_" and reads the rest as a number.
    ids.insert(std::stoull(id.substr(8)));
  }
  // The set drops duplicates, so 32 elements mean that no id was given out twice.
  ASSERT_EQ(ids.size(), 32u);
  // With 32 distinct ids, a distance of 31 between lowest and highest leaves no gap, as in 5 to
  // 36. The start is left open because requests of other tests may have moved the counter on.
  EXPECT_EQ(*ids.rbegin() - *ids.begin(), 31u);
  EXPECT_GT(gw.max_in_flight(), 1u);
}

TEST(UltoDriver, TimeOutFloorAndSharedCountdown) {
  struct Row {
    std::chrono::milliseconds asked, used;
  };
  // Values below 500 ms are raised to it, and from there on the asked time is used unchanged: 501
  // ms stays 501 ms.
  for (const Row r : {Row{100ms, 500ms}, Row{500ms, 500ms}, Row{501ms, 501ms}, Row{2500ms, 2500ms}})
    EXPECT_EQ(make_driver("gw", r.asked).timeout(), r.used) << r.asked.count();

  const auto a = make_driver("gw", 1s);
  EXPECT_EQ(a.readext2_countdown().load(), 0u);
  const UltoDriver copy = a;
  // The value stored through the copy is seen in the original, so copies of a driver share one
  // countdown, and a const driver still allows changing it.
  copy.readext2_countdown().store(3);
  EXPECT_EQ(a.readext2_countdown().load(), 3u);
  // A driver created separately starts with its own countdown at zero, even for the same address.
  EXPECT_EQ(make_driver("gw", 1s).readext2_countdown().load(), 0u);
}

TEST(UltoDriver, AddressErrorIsReturnedUnchanged) {
  const auto d = UltoDriver::create("ftp://gw", 1s);
  ASSERT_FALSE(d.has_value());
  // Comparing with what normalize_base_url returns ties the two together, so create must pass the
  // error on without adding to it.
  EXPECT_EQ(d.error(), quarn_collect::ulto::normalize_base_url("ftp://gw").error());
}

}  // namespace
