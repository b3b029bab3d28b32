/*
 * Checks the sending half of a project push, first against scripted gateways on loopback and then
 * against a receiver running in the same process. The first group fixes what the peer answers to
 * hello and compares the parsed body or the error text the sender makes of it. The second group
 * switches receiving on to get the receiver's key, then runs hello, precheck and apply in that
 * order, because apply needs the token precheck returned. The receiver's event log carries over
 * between the steps of a test, so an expected list depends on the requests made before it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "core/http/client.hpp"
#include "server/backup_api/backup_api_fixture.hpp"
#include "server/push/sender.hpp"
#include "server/push/settings.hpp"
#include "server/push/signing.hpp"
#include "server/push_api/push_out.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"

namespace {

using halvane_test::FakeUltoGateway;
using halvane_test::RecordedRequest;
using halvane_test::ScriptedReply;
using namespace std::chrono_literals;
namespace chttp = quarn_core::http;

// hello_to signs with this key, and a scripted reply passes only when it is signed with the same
// one. Against a real receiver, which hands out its own key, it serves as a wrong one.
constexpr const char* kPeerKey = "B4NWTCF82GHZ6YEA";
constexpr const char* kHelloPath = "/api/push/in/hello";

// `total` bounds the whole exchange, while connecting has its own limit of 2 s. With a total of
// 300 ms the total is the shorter of the two and runs out first.
chttp::Client client_with(std::chrono::milliseconds total) {
  chttp::ClientOptions options;
  options.total_timeout = total;
  options.connect_timeout = 2'000ms;
  return *chttp::Client::create(options);
}

// A reply signed as a peer holding `key` signs it.
ScriptedReply signed_by(const std::string& key, const RecordedRequest& r, ScriptedReply reply) {
  const std::string nonce = r.header(halvane::push::kNonceHeader).value_or("");
  // The signature covers status and body, so both must be final here: changing either afterwards
  // would make the sender refuse the reply. A request without a nonce header is signed over an
  // empty nonce.
  reply.headers.emplace_back(std::string(halvane::push::kReplySignatureHeader),
                             halvane::push::sign_reply(key, nonce, reply.status, reply.body));
  return reply;
}

// Runs the hello coroutine to its end before returning, so a test can read the result and then the
// gateway's record of requests.
quarn_core::Result<halvane::push::PeerReply> hello_to(const chttp::Client& client,
                                                      std::string base) {
  return halvane_test::run_awaitable(halvane::push::hello(client, std::move(base), kPeerKey));
}

TEST(PushSender, RepliesOfAPeerAndTheirTexts) {
  struct Row {
    const char* name;
    ScriptedReply reply;
    bool sign;
    std::string expected;  // "{}" stands for the peer's base address
  };
  // None of these replies is signed. An error status is still reported in its own words (404 by a
  // fixed text, 401 by the peer's `error` field, a 500 that is not JSON by its status line), while
  // a 200 is refused for the missing signature even though its body is good.
  const std::vector<Row> rows = {
      {"404 whatever the body", ScriptedReply::json(R"({"error":"nope"})", 404), false,
       "{}: 不支持接收下发（对方版本太旧，先升级）"},
      {"a refusal with its text", ScriptedReply::json(R"({"error":"口令不对（或请求被改过）"})", 401),
       false, "口令不对（或请求被改过）"},
      {"500 not JSON", ScriptedReply{.status = 500, .body = "boom"}, false,
       "{} 回 HTTP 500 Internal Server Error"},
      {"200 without a reply signature", ScriptedReply::json(R"({"ok":true})"), false,
       "{} 的应答没有正确的口令签名，可能不是要找的那台机器，已停止"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new gateway for each row has its own port, so the expected text can only be completed once
    // the gateway is up.
    FakeUltoGateway peer;
    peer.set_default(kHelloPath, row.reply);
    auto got = hello_to(client_with(5'000ms), peer.base_url());
    ASSERT_FALSE(got.has_value());
    std::string expected = row.expected;
    // The 401 row has no placeholder; without this check `replace` would be called at npos and
    // throw.
    if (auto at = expected.find("{}"); at != std::string::npos)
      expected.replace(at, 2, peer.base_url());
    EXPECT_EQ(got.error().message(), expected);
  }
}

TEST(PushSender, ASignedEmptyReplyIsAnEmptyObjectAndTheRequestIsSigned) {
  FakeUltoGateway peer;
  peer.set_handler(kHelloPath, [](const RecordedRequest& r) {
    return signed_by(kPeerKey, r, ScriptedReply{.status = 200, .body = ""});
  });
  auto got = hello_to(client_with(5'000ms), peer.base_url());
  ASSERT_TRUE(got.has_value()) << got.error().joined();
  // An empty body counts as `{}` once its signature is verified, so callers can look up fields
  // without a special case.
  EXPECT_TRUE(got->body.is_object() && got->body.as_object().empty());
  EXPECT_EQ(got->reached_ip, "127.0.0.1");
  const auto sent = peer.requests().at(0);
  // Time stamp and nonce differ from call to call, so the expected signature is rebuilt from the
  // values that were actually sent. Hello is a GET, hence the empty body at the end.
  const std::string expected = halvane::push::sign_request(
      kPeerKey, "GET", kHelloPath, sent.header("x-quarn-push-ts").value_or(""),
      sent.header("x-quarn-push-nonce").value_or(""), "");
  EXPECT_EQ(sent.header("x-quarn-push-sig"), expected);
  EXPECT_EQ(sent.header_count("User-Agent"), 0u);
}

TEST(PushSender, AReplySignedWithAnotherKeyIsRefused) {
  FakeUltoGateway peer;
  peer.set_handler(kHelloPath, [](const RecordedRequest& r) {
    // The signature is present and well formed and the body is valid JSON, so only checking it
    // against the key can refuse this reply.
    return signed_by("ZZZZZZZZZZZZZZZZ", r, ScriptedReply::json("{}"));
  });
  auto got = hello_to(client_with(5'000ms), peer.base_url());
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("没有正确的口令签名"), std::string::npos);
}

TEST(PushSender, ARedirectIsAFailureAndIsNotFollowed) {
  FakeUltoGateway elsewhere;
  FakeUltoGateway peer;
  // Location names a second live gateway, so a client that followed the redirect would succeed in
  // connecting and show up in that gateway's request count.
  peer.set_default(kHelloPath, ScriptedReply{.status = 307,
                                              .headers = {{"Location", elsewhere.base_url() + kHelloPath}},
                                              .body = ""});
  auto got = hello_to(client_with(5'000ms), peer.base_url());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), peer.base_url() + " 回 HTTP 307 Temporary Redirect");
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(PushSender, APeerThatStallsOrIsNotThere) {
  FakeUltoGateway peer;
  // The connection is accepted but the head comes after 3 s, ten times the 300 ms total, so this
  // ends as a timeout and not as a failure to connect.
  peer.set_default(kHelloPath, ScriptedReply{.status = 200, .delay_before_head = 3'000ms});
  auto stalled = hello_to(client_with(300ms), peer.base_url());
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().message(), peer.base_url() + " 没在限定时间内回话");

  // Nothing listens on this port, so loopback refuses the connection at once and the error is the
  // one for an unreachable peer, well inside the 5 s total.
  const std::string closed = "http://127.0.0.1:" + std::to_string(halvane_test::closed_local_port());
  auto absent = hello_to(client_with(5'000ms), closed);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(),
            "连不上 " + closed + "：对方没开机、服务没在跑，或地址 / 端口不对");
}

// Packing runs beside the hello; the hello's failure is the answer whether
// or not the packing succeeded, and nothing is sent.
TEST(PushSender, AnImpostorHelloStopsThePrecheckBeforeAnyPackage) {
  struct Row {
    const char* name;
    bool packable;
  };
  for (const Row& row : {Row{"the project packs", true}, Row{"the packing fails too", false}}) {
    SCOPED_TRACE(row.name);
    FakeUltoGateway peer;
    // The hello answer looks right but carries no signature, which is what marks the peer as an
    // impostor.
    peer.set_default(kHelloPath, ScriptedReply::json(R"({"name":"x","ok":true})"));
    halvane_test::TempDir dir;
    // A data directory below a plain file cannot hold the package being built.
    const auto data_dir = row.packable ? dir.data_dir() : dir.write("plain-file", "x") / "data";
    if (row.packable) halvane_test::ProjectDir{data_dir}.tags({halvane_test::tag_named("T1")});
    halvane::push::Target target{.id = "t1", .name = "x", .url = peer.base_url(), .key = kPeerKey};
    auto got = halvane_test::run_awaitable(
        halvane::push_api::push_precheck(client_with(5'000ms), data_dir, target, true));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              peer.base_url() + " 的应答没有正确的口令签名，可能不是要找的那台机器，已停止");
    // The hello itself is a GET and is expected in the record; a POST would mean that a package or
    // a later step went out.
    for (const auto& r : peer.requests()) EXPECT_NE(r.method, "POST") << r.target;
  }
}

// Two servers on loopback: B receives, A sends through the real sender.
struct TwoMachines {
  halvane_test::BackupApi b;
  std::string key;

  // EXPECT is used because gtest's ASSERT macros return from the function and cannot stand in a
  // constructor. If the reply has no key, `key` stays empty.
  TwoMachines() {
    auto on = b.send("PUT", "/api/push/receive", halvane_test::kJson, R"({"enabled":true})");
    EXPECT_EQ(on.status, 200u) << on.body;
    key = nlohmann::json::parse(on.body).value("key", "");
  }
  [[nodiscard]] std::string base() const {
    return "http://127.0.0.1:" + std::to_string(b.server.port());
  }
  // Gives the log oldest first by walking the newest-first events backwards, with "!" after a
  // failed action: a refused precheck reads "预检!".
  [[nodiscard]] std::vector<std::string> log_actions() const {
    std::vector<std::string> out;
    const auto settings = halvane::push::load_receive_settings(b.data_dir());
    for (auto it = settings.events.rbegin(); it != settings.events.rend(); ++it)
      out.push_back(it->action + (it->ok ? "" : "!"));
    return out;
  }
};

TEST(PushReceive, HelloPrecheckAndApplyBetweenTwoServers) {
  TwoMachines m;
  halvane_test::BackupApi a;
  halvane_test::ProjectDir project{a.data_dir()};
  project.tags({halvane_test::tag_named("T1")});
  const auto client = client_with(30'000ms);

  // Signed with the fixed test key, so B refuses it; the refusal still leaves the first log entry,
  // checked at the end.
  auto greeted = hello_to(client, m.base());
  ASSERT_FALSE(greeted.has_value()) << "the fixed test key is not B's";
  auto hi = halvane_test::run_awaitable(halvane::push::hello(client, m.base(), m.key));
  ASSERT_TRUE(hi.has_value()) << hi.error().joined();
  EXPECT_EQ(hi->body.as_object().find("version")->as_string(), "0.2.0");

  halvane::push::Target target{.id = "t1", .name = "B", .url = m.base(), .key = m.key};
  auto meta = halvane_test::run_awaitable(
      halvane::push_api::push_precheck(client, a.data_dir(), target, true));
  ASSERT_TRUE(meta.has_value()) << meta.error().joined();
  const std::string token = meta->as_object().find("token")->as_string();
  auto applied = halvane_test::run_awaitable(
      halvane::push_api::push_apply(client, a.data_dir(), target, token));
  ASSERT_TRUE(applied.has_value()) << applied.error().joined();
  EXPECT_EQ(halvane_test::file_text(m.b.data_dir() / "project" / "tags.json"),
            halvane_test::file_text(project.file("tags.json")));
  // Five entries from four calls: the refused hello, the good hello, the hello that push_precheck
  // makes on its own, then the precheck and the apply. Apply adds no hello.
  EXPECT_EQ(m.log_actions(), (std::vector<std::string>{"试连!", "试连", "试连", "预检", "下发"}));
}

TEST(PushReceive, RefusalsBeforeAnythingIsDone) {
  TwoMachines m;
  const auto client = client_with(5'000ms);
  // None of the three requests carries push headers. 256 and "yes" fail on decoding with 400,
  // while the well-formed 1 gets as far as the signature check and its 401.
  struct Row {
    const char* target;
    unsigned status;
  };
  // A query that does not decode is refused before the signature is looked at.
  for (const Row& row : {Row{"/api/push/in/precheck?keep_comm=256", 400},
                         Row{"/api/push/in/precheck?keep_comm=yes", 400},
                         Row{"/api/push/in/precheck?keep_comm=1", 401}}) {
    SCOPED_TRACE(row.target);
    // A refused body is not read, so the server closes that connection.
    halvane_test::TestClient fresh(m.b.server.port());
    auto r = fresh.request("POST", row.target, {{"Content-Type", "application/zip"}}, "PK");
    EXPECT_EQ(r.status, row.status) << r.body;
  }
  // Three requests but one entry: the two 400s are not logged, only the missing signature is.
  EXPECT_EQ(m.log_actions(), (std::vector<std::string>{"预检!"}));

  halvane_test::TestClient c(m.b.server.port());
  // Compared as a whole object, so any further field in the answer to a remote caller, the key
  // above all, fails the test.
  auto remote = c.request("GET", "/api/push/receive", halvane_test::kRemote);
  EXPECT_EQ(nlohmann::json::parse(remote.body),
            nlohmann::json::parse(R"({"enabled":true,"local":false,"machine":")" +
                                  halvane::push::host_name() + "\"}"));
  // The body is checked before the caller's rights: a value of the wrong type gives 422 even to a
  // remote caller, a proper one gives 403.
  auto put = c.request("PUT", "/api/push/receive", halvane_test::remote_json(), R"({"enabled":"yes"})");
  EXPECT_EQ(put.status, 422u);
  auto off = c.request("PUT", "/api/push/receive", halvane_test::remote_json(), R"({"enabled":false})");
  EXPECT_EQ(off.status, 403u);

  auto locally_off = c.request("PUT", "/api/push/receive", halvane_test::kJson, R"({"enabled":false})");
  ASSERT_EQ(locally_off.status, 200u);
  // The key is still the right one, so the refusal comes from receiving being switched off.
  auto hi = halvane_test::run_awaitable(halvane::push::hello(client, m.base(), m.key));
  ASSERT_FALSE(hi.has_value());
  EXPECT_NE(hi.error().message().find("接收下发"), std::string::npos);
}

}  // namespace
