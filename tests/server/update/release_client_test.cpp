// The release manifest's fetch against a scripted release server on
// loopback: its caps, the signature checked before anything is read, the
// manifest's checks, redirects and the short failure words.

#include "server/update/release_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "plugins/registry/address.hpp"
#include "server/update/release_fixture.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/run_awaitable.hpp"

namespace {

namespace update = halvane::update;
using halvane_test::FakeUltoGateway;
using halvane_test::ReleaseServer;
using halvane_test::ScriptedReply;
using namespace std::chrono_literals;

// The ReleaseFetch tests script one reply for the manifest and one for its signature, then compare
// the accepted manifest or the joined failure; the ReleaseDownload tests call download_capped
// directly for redirects, caps and failure words. publish sets manifest and signature together, so
// rows that want a mismatch publish first and then overwrite one of the two. Failure texts hold
// the fake server's address, known only at run time, so rows write {url} and replaced fills it in,
// searching on after the inserted text so that it cannot match its own replacement.
std::string replaced(std::string text, const std::string& url) {
  for (auto at = text.find("{url}"); at != std::string::npos; at = text.find("{url}", at + url.size()))
    text.replace(at, 5, url);
  return text;
}

// `json` padded with trailing blanks (allowed after the value) to `size` bytes.
std::string padded(std::string json, std::size_t size) {
  // resize would cut a longer text, so size must be at least the length of json.
  json.resize(size, ' ');
  return json;
}

// The entry carries no size, so the accepted rows also show that a manifest may leave it out.
std::string package(const std::string& sha) {
  return R"({"url":"https://x.invalid/p","sha256":")" + sha + R"("})";
}

TEST(ReleaseFetch, ScriptedRepliesGiveTheManifestOrTheirFailure) {
  struct Row {
    const char* name;
    std::function<void(ReleaseServer&)> script;
    // Empty: accepted; else the failure's whole chain, "{url}" the manifest's.
    std::string failure;
    // Set where the end of the text is not fixed by the row, here the column the JSON parser
    // reports.
    bool prefix = false;
  };
  const std::string good = halvane_test::manifest_json("0.3.0");
  // Valid JSON apart from its length, so the cap is the only thing that can refuse it.
  const std::string over = padded(good, update::kManifestCap + 1);
  const std::vector<Row> rows = {
      {"exactly the cap",
       [&](ReleaseServer& s) { s.publish(padded(good, update::kManifestCap)); }, ""},
      {"one byte over, length announced", [&](ReleaseServer& s) { s.publish(over); },
       "{url} 太大（上限 262144 字节）"},
      {"one byte over, chunked",
       [&](ReleaseServer& s) {
         // A chunked reply announces no length, so the cap has to be applied as bytes arrive: the
         // first 200000 fit under 262144, and the remaining 62145 go one over.
         s.publish(over);
         s.gateway.set_default("/latest.json",
                               ScriptedReply::chunked(200, {}, {over.substr(0, 200'000),
                                                                over.substr(200'000)}));
       },
       "{url} 太大（上限 262144 字节）"},
      {"base64 signature",
       [&](ReleaseServer& s) {
         // Overwrites the signature with the base64 form of one over the same text, which has to
         // be accepted too.
         s.publish(good);
         s.gateway.set_default("/latest.json.sig", ScriptedReply::json(s.key.sign_base64(good)));
       },
       ""},
      {"signed without the prefix",
       [&](ReleaseServer& s) {
         // Key and manifest are the right ones, but the signature covers the bare text. The check
         // expects a prefix in front of it, so this one does not match.
         s.publish(good);
         s.gateway.set_default("/latest.json.sig",
                               ScriptedReply::json(halvane_test::ReleaseKey::hex(s.key.sign_raw(good))));
       },
       "发版清单的签名对不上（可能被篡改），不用这份清单"},
      {"tampered and broken: the signature speaks first",
       [&](ReleaseServer& s) {
         // Cutting the text to 20 bytes after signing breaks both the signature and the JSON. That
         // the signature's failure is reported shows that it is checked before parsing.
         s.publish(good);
         s.gateway.set_default("/latest.json", ScriptedReply::json(good.substr(0, 20)));
       },
       "发版清单的签名对不上（可能被篡改），不用这份清单"},
      {"no signature file",
       [&](ReleaseServer& s) {
         // publish is not called, so the signature's path has no scripted reply and answers 404.
         s.gateway.set_default("/latest.json", ScriptedReply::json(good));
       },
       "拿不到发版清单的签名：{url}.sig 返回 404 Not Found"},
      {"no schema",
       [&](ReleaseServer& s) { s.publish(R"({"version":"0.3.0"})"); }, ""},
      {"schema 2",
       [&](ReleaseServer& s) { s.publish(R"({"schema":2,"version":"0.3.0"})"); },
       "发版清单格式版本是 2，这一版只认 1；请手动下载新版安装"},
      {"blank version", [&](ReleaseServer& s) { s.publish(R"({"version":"  "})"); },
       "发版清单缺版本号"},
      {"no version", [&](ReleaseServer& s) { s.publish(R"({"schema":1})"); },
       "发版清单格式不对：missing field `version` at line 1 column ", true},
      {"bad digests: the first key in byte order is named",
       [&](ReleaseServer& s) {
         // Two digests are bad: "xyz" under b, and 63 digits instead of 64 under a. The text has b
         // before a, yet a is named, since the keys are checked in sorted order and not as
         // written.
         s.publish(R"({"version":"1","platforms":{"linux-x86_64":)" + package(std::string(64, 'a')) +
                   R"(,"b":)" + package("xyz") + R"(,"a":)" + package(std::string(63, 'a')) + "}}");
       },
       "发版清单里 a 的 sha256 不对"},
      {"upper-case digest",
       [&](ReleaseServer& s) {
         // 64 hex digits in upper case are well formed as well.
         s.publish(R"({"version":"1","platforms":{"x":)" + package(std::string(64, 'F')) + "}}");
       },
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReleaseServer server;
    row.script(server);
    const auto got = server.fetch();
    if (row.failure.empty()) {
      EXPECT_TRUE(got) << got.error().joined();
      continue;
    }
    ASSERT_FALSE(got);
    const std::string want = replaced(row.failure, server.manifest_url());
    if (row.prefix) {
      EXPECT_TRUE(got.error().joined().starts_with(want)) << got.error().joined();
    } else {
      EXPECT_EQ(got.error().joined(), want);
    }
  }
}

TEST(ReleaseFetch, AcceptedManifestKeepsWhatItSaysAndTheRequestsCarryTheUserAgent) {
  ReleaseServer server;
  server.publish(R"({"version":" 0.3.0","notes":"  x ","platforms":{"b":)" +
                 package(std::string(64, 'b')) + R"(,"a":)" + package(std::string(64, 'c')) +
                 R"(,"a":)" + package(std::string(64, 'd')) + "}}");
  const auto got = server.fetch();
  ASSERT_TRUE(got) << got.error().joined();
  EXPECT_EQ(got->version, " 0.3.0") << "kept untrimmed";
  EXPECT_EQ(got->notes, "  x ");
  EXPECT_EQ(got->pub_date, std::nullopt);
  ASSERT_EQ(got->platforms.size(), 2u);
  EXPECT_EQ(got->platforms.at("a").sha256, std::string(64, 'd')) << "the later package wins";
  const auto requests = server.gateway.requests();
  // One request for the manifest and one for its signature, in that order.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/latest.json.sig");
  for (const auto& r : requests) EXPECT_EQ(r.header("User-Agent"), "halvane/0.2.0");
}

TEST(ReleaseFetch, TheAddressComesFromTheEnvironmentAndIsCheckedBeforeAnyRequest) {
  // A value of nothing but blanks counts as unset and gives the built-in address; any other value
  // is trimmed and used.
  EXPECT_EQ(update::manifest_address(quarn_platform::Environment::of({{"QUARN_UPDATE_URL", " \t "}})),
            update::built_in_update_url());
  EXPECT_EQ(update::manifest_address(quarn_platform::Environment::of({})),
            update::built_in_update_url());
  EXPECT_EQ(update::manifest_address(
                quarn_platform::Environment::of({{"QUARN_UPDATE_URL", " http://10.0.0.2/m.json "}})),
            "http://10.0.0.2/m.json");

  const std::string refused = "http://updates.example.invalid/latest.json";
  ReleaseServer server;
  server.publish(halvane_test::manifest_json("0.3.0"));
  std::vector<std::string> keys{server.key.public_hex()};
  update::ReleaseSetup setup;
  setup.environment = quarn_platform::Environment::of({{"QUARN_UPDATE_URL", refused}});
  const auto got =
      halvane_test::run_awaitable(update::fetch_release_manifest(std::move(keys), std::move(setup)));
  ASSERT_FALSE(got);
  // The expected text is taken from check_url itself, so the fetch must pass that failure on
  // unchanged.
  EXPECT_EQ(got.error().joined(), quarn_plugins::registry::check_url(refused).error().joined());
  EXPECT_EQ(server.gateway.request_count(), 0u);
}

TEST(ReleaseFetch, ProxyVariablesDoNotStandBetweenItAndALoopbackServer) {
  ReleaseServer server;
  server.publish(halvane_test::manifest_json("0.3.0"));
  // Nothing listens on this port, so a request sent through the proxy would fail; success shows
  // that the connection was direct.
  const std::string dead = "http://127.0.0.1:" + std::to_string(halvane_test::closed_local_port());
  const auto got = server.fetch({{"https_proxy", dead},
                                 {"http_proxy", dead},
                                 {"HTTPS_PROXY", dead},
                                 {"HTTP_PROXY", dead}});
  EXPECT_TRUE(got) << got.error().joined();
}

TEST(ReleaseFetch, ASignatureByAnotherKeyIsRefused) {
  ReleaseServer server;
  server.publish(halvane_test::manifest_json("0.3.0"));
  // The manifest and its signature fit each other, but the list handed to the fetch holds just
  // this unrelated key.
  const halvane_test::ReleaseKey other;
  std::vector<std::string> keys{other.public_hex()};
  const auto got =
      halvane_test::run_awaitable(update::fetch_release_manifest(std::move(keys), server.setup()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().joined(), "发版清单的签名对不上（可能被篡改），不用这份清单");
}

// --- download_capped ------------------------------------------------------

quarn_core::http::Client client(std::chrono::seconds total = 5s) {
  update::ReleaseSetup setup;
  // An empty environment keeps the proxy settings of the machine running the tests out of the
  // client.
  setup.environment = quarn_platform::Environment::of({});
  auto c = update::http_client(total, setup);
  EXPECT_TRUE(c) << c.error().joined();
  return *c;
}

quarn_core::Result<std::string> download(const std::string& url, std::uint64_t cap = 1 << 20,
                                         std::chrono::seconds total = 5s) {
  return halvane_test::run_awaitable(update::download_capped(client(total), url, cap));
}

ScriptedReply redirect_to(std::string location) {
  ScriptedReply r;
  r.status = 302;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

TEST(ReleaseDownload, RedirectsAreFollowedFourTimesEachTargetChecked) {
  FakeUltoGateway gw;
  FakeUltoGateway other;
  // c0 -> c1 -> ... -> c5, which answers.
  for (int i = 0; i < 5; ++i)
    gw.set_default("/c" + std::to_string(i), redirect_to("/c" + std::to_string(i + 1)));
  // From /c1 it takes four redirects to get here, which is the limit; from /c0 it would take five.
  gw.set_default("/c5", ScriptedReply::json("end"));
  // Plain http to a public name is refused as a redirect target just as it is for a first address,
  // and the failure names the address asked for, not the target.
  gw.set_default("/public", redirect_to("http://mirror.example.invalid/x"));
  // Another port on loopback is another server, yet a permitted target, so the body comes from
  // there.
  gw.set_default("/port", redirect_to(other.base_url() + "/there"));
  other.set_default("/there", ScriptedReply::json("moved"));

  struct Row {
    std::string path;
    std::string want;  // the body, or the failure ("!" first)
  };
  const std::string base = gw.base_url();
  const std::vector<Row> rows = {
      {"/c1", "end"},
      {"/c0", "!连不上 " + base + "/c0：重定向太多次"},
      {"/public", "!连不上 " + base + "/public：重定向到了不允许的地址（公网要 https）"},
      {"/port", "moved"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // The gateway is shared by the rows, so a row's requests are counted from here.
    const auto before = gw.request_count();
    const auto got = download(base + row.path);
    if (row.want.starts_with('!')) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().joined(), row.want.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error().joined();
      EXPECT_EQ(*got, row.want);
    }
    // The five requests are /c0 to /c4. The reply of /c4 is the fifth redirect and is refused
    // before /c5 is asked.
    if (row.path == "/c0") EXPECT_EQ(gw.request_count() - before, 5u) << "the sixth is never sent";
  }
  EXPECT_EQ(other.request_count(), 1u);
}

TEST(ReleaseDownload, FailuresNameTheNormalisedUrlAndDescribeTheCause) {
  FakeUltoGateway gw;
  ScriptedReply silent;
  // Far longer than the one second these downloads are given, so the row ends in a timeout.
  silent.delay_before_head = 30s;
  gw.set_default("/silent", silent);
  gw.set_default("/missing", ScriptedReply::json("{}", 404));
  // The head and a first chunk arrive and then the connection closes without the end of the body.
  // The failure therefore counts as an interrupted download and not as a failed connection.
  gw.set_default("/broken", [] {
    ScriptedReply r = ScriptedReply::chunked(200, {}, {"abc"});
    r.close_after_chunks = true;
    return r;
  }());
  gw.set_default("/long", ScriptedReply::json(std::string(100, 'x')));
  gw.set_default("/exact", ScriptedReply::json(std::string(100, 'x')));
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(halvane_test::closed_local_port()) + "/x";

  struct Row {
    std::string url;
    std::uint64_t cap;
    std::string want;
    bool prefix = false;
  };
  const std::string base = gw.base_url();
  // The last row writes the scheme in capitals and takes a detour through /a/..; the failure shows
  // the address after both have been normalised.
  const std::vector<Row> rows = {
      {base + "/silent", 10, "连不上 " + base + "/silent：超时"},
      {closed, 10, "连不上 " + closed + "：连接失败"},
      {base + "/missing", 10, base + "/missing 返回 404 Not Found"},
      {base + "/long", 99, base + "/long 太大（上限 99 字节）"},
      {base + "/broken", 99, "下载 " + base + "/broken 中断：", true},
      // Written as the parser writes it.
      {"HTTP://127.0.0.1:" + std::to_string(gw.port()) + "/a/../missing", 10,
       base + "/missing 返回 404 Not Found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    const auto got = download(row.url, row.cap, 1s);
    ASSERT_FALSE(got);
    // What follows the colon is the transport's own wording, which the row leaves open.
    if (row.prefix) {
      EXPECT_TRUE(got.error().joined().starts_with(row.want)) << got.error().joined();
    } else {
      EXPECT_EQ(got.error().joined(), row.want);
    }
  }
  // The cap is inclusive: 100 bytes pass a cap of 100, while the same length fails a cap of 99
  // above.
  const auto exact = download(base + "/exact", 100);
  ASSERT_TRUE(exact) << exact.error().joined();
  EXPECT_EQ(exact->size(), 100u);
}

TEST(ReleaseDownload, TheClientsOwnTextIsCutToItsFirst160Characters) {
  using Kind = quarn_plugins::registry::ClientError::Kind;
  std::string long_text;
  // This character takes three bytes in UTF-8, so a cut after 160 bytes would leave 53 characters
  // and a stray byte. The expected text holds 160 whole characters, or 480 bytes.
  for (int i = 0; i < 200; ++i) long_text += "错";
  struct Row {
    quarn_plugins::registry::ClientError error;
    std::string want;
  };
  std::string cut;
  for (int i = 0; i < 160; ++i) cut += "错";
  // The kind decides first: timed_out and not_connected give fixed words whatever the text says. A
  // set third field makes an error of kind other a failed connection too. Without it the client's
  // own text is shown, and a short one stays whole.
  const std::vector<Row> rows = {
      {{Kind::timed_out, "Connection timed out after 8001 milliseconds"}, "超时"},
      {{Kind::not_connected, "Could not resolve host"}, "连接失败"},
      {{Kind::other, "SSL certificate problem", true}, "连接失败"},
      {{Kind::other, long_text}, cut},
      {{Kind::other, "Recv failure"}, "Recv failure"},
  };
  for (const Row& row : rows) EXPECT_EQ(update::describe_http_error(row.error), row.want);
}

}  // namespace
