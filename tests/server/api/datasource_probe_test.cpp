// POST /api/datasource/probe and /api/datasource/heartbeat over the real
// router on loopback, with fake gateways on loopback: which address is tested,
// which bodies are refused before any gateway request, and what a heartbeat
// reports for each kind of gateway answer.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "server/support/router_harness.hpp"
#include "server/routes/app_router.hpp"
#include "server/app_state.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/app/make_app_state.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/temp_dir.hpp"
#include "server/support/request_headers.hpp"

namespace {

using halvane_test::FakeUltoGateway;
using halvane_test::HttpReply;
using halvane_test::ScriptedReply;
using namespace std::chrono_literals;

// The first two paths are the server's own endpoints, called by the test client. The four after
// them belong to the gateway and are called by the server.
constexpr const char* kProbe = "/api/datasource/probe";
constexpr const char* kHeartbeat = "/api/datasource/heartbeat";
constexpr const char* kBeatPath = "/v1/ulto/base/heartbeat";
constexpr const char* kInfoPath = "/v1/ulto/base/info";
// The probe gathers its points from this path and the next one, device variables here and inner
// variables there.
constexpr const char* kDevicesPath = "/v1/ulto/base/config/read";
constexpr const char* kInnerPath = "/v1/ulto/base/innervariable/config/read";

using Headers = std::vector<std::pair<std::string, std::string>>;
using halvane_test::kJson;

// The server over a temporary data directory, its settings naming `configured`.
class DatasourceProbe : public ::testing::Test {
 protected:
  // Has to run before `post`, because the client does not exist until then. The address is written
  // before the server is built, so the first request already sees it. An empty string means that
  // no gateway is configured.
  void start(std::string configured_address) {
    state_->runtime->config.write()->ulto_url = std::move(configured_address);
    server_ = std::make_unique<halvane_test::TestServer>(halvane::routes::app_service(state_));
    client_ = std::make_unique<halvane_test::TestClient>(server_->port());
  }

  // With the defaults the request has neither a Content-Type nor a body, the form in which the
  // endpoints test the configured address.
  HttpReply post(std::string_view path, const Headers& headers = {}, std::string_view body = {}) {
    return client_->request("POST", path, headers, body);
  }

  // Members are destroyed in reverse order: client, server, state, and the directory last, so the
  // directory outlasts everything that may use it.
  halvane_test::TempDir dir_;
  std::shared_ptr<halvane::AppState> state_ = halvane_test::make_app_state(dir_);
  std::unique_ptr<halvane_test::TestServer> server_;
  std::unique_ptr<halvane_test::TestClient> client_;
};

// What both endpoints show of an address; the port of `gw` shown as G, of
// `other` as O.
std::string shown(const nlohmann::json& j, const FakeUltoGateway& gw,
                  const FakeUltoGateway& other) {
  // An empty `base_url` leaves two blanks in a row, which is why the expected texts without an
  // address read "false false  尚未填写 ULTO 地址".
  std::string out = fmt::format("{} {} {} {}", j["configured"].get<bool>(), j["online"].get<bool>(),
                                j["base_url"].get<std::string>(), j["message"].get<std::string>());
  for (auto [port, mark] : {std::pair{gw.port(), "G"}, std::pair{other.port(), "O"}}) {
    const std::string digits = std::to_string(port);
    for (auto at = out.find(digits); at != std::string::npos; at = out.find(digits, at))
      out.replace(at, digits.size(), mark);
  }
  return out;
}

// The address in the body wins when it is present and not null, blank
// included; otherwise the configured one is tested. A refused body reaches no
// gateway.
TEST_F(DatasourceProbe, AddressFromTheBodyOrTheSettings) {
  FakeUltoGateway configured, given;
  // Both gateways answer alike, so only the port in the reply tells which address was tested. The
  // heartbeat needs just the first path; the other three serve the probe.
  for (auto* gw : {&configured, &given}) {
    gw->set_default(kBeatPath, ScriptedReply::json(R"({"time":"t"})"));
    gw->set_default(kInfoPath, ScriptedReply::json("{}"));
    gw->set_default(kDevicesPath, ScriptedReply::json("{}"));
    gw->set_default(kInnerPath, ScriptedReply::json("{}"));
  }
  start(configured.base_url());

  const std::string given_url = given.base_url();
  const std::string given_bare = given_url.substr(std::string("http://").size());
  const struct {
    const char* name;
    Headers headers;
    std::string body;
    unsigned status;
    // The shown heartbeat reply, or the start of the refusal text. The probe
    // answers the same, its online message that of a gateway without points.
    std::string want;
  } rows[] = {
      {"no Content-Type and no body", {}, "", 200, "true true http://127.0.0.1:G ULTO 心跳正常"},
      {"no Content-Type: the bytes are ignored",
       {},
       R"({"ulto_url":")" + given_url + R"("})",
       200,
       "true true http://127.0.0.1:G ULTO 心跳正常"},
      {"empty object", kJson, "{}", 200, "true true http://127.0.0.1:G ULTO 心跳正常"},
      {"null address", kJson, R"({"ulto_url":null})", 200,
       "true true http://127.0.0.1:G ULTO 心跳正常"},
      {"address given, other keys ignored", kJson,
       R"({"mode":"sim","ulto_url":")" + given_url + R"("})", 200,
       "true true http://127.0.0.1:O ULTO 心跳正常"},
      {"address without a scheme, surrounded by blanks", kJson,
       R"({"ulto_url":" )" + given_bare + R"(\u3000"})", 200,
       "true true http://127.0.0.1:O ULTO 心跳正常"},
      {"empty address does not fall back", kJson, R"({"ulto_url":""})", 200,
       "false false  尚未填写 ULTO 地址"},
      {"blank address does not fall back", kJson, R"({"ulto_url":" \t\u3000"})", 200,
       "false false  尚未填写 ULTO 地址"},
      {"address that is no http address", kJson, R"({"ulto_url":" ftp://gw "})", 200,
       "true false ftp://gw 驱动配置无效：ULTO 地址必须为有效的 http/https 地址：ftp://gw"},
      {"JSON type with an empty body", kJson, "", 400,
       "Failed to parse the request body as JSON: "},
      {"address of the wrong type", kJson, R"({"ulto_url":5})", 422,
       "Failed to deserialize the JSON body into the target type: ulto_url: "},
      {"other content type",
       {{"Content-Type", "text/plain"}},
       "{}",
       415,
       "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& row : rows) {
    for (const char* path : {kHeartbeat, kProbe}) {
      SCOPED_TRACE(fmt::format("{}: {}", path, row.name));
      // Counted over both gateways, so a refused body that reached either of them would show.
      const auto before = configured.request_count() + given.request_count();
      const HttpReply r = post(path, row.headers, row.body);
      ASSERT_EQ(r.status, row.status) << r.body;
      if (row.status != 200) {
        // Only the start is compared, because the parser's own detail follows it.
        EXPECT_TRUE(r.body.starts_with(row.want)) << r.body;
        EXPECT_EQ(configured.request_count() + given.request_count(), before);
        continue;
      }
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      std::string want = row.want;
      if (std::string_view(path) == kProbe) {
        const std::string beat = "ULTO 心跳正常";
        // Rows without an address or with an invalid one do not contain the heartbeat text, so
        // their expected message stays the same for both endpoints.
        if (auto at = want.find(beat); at != std::string::npos)
          want.replace(at, beat.size(), "ULTO 在线，但当前尚未配置采集点位或内部变量");
      }
      EXPECT_EQ(shown(nlohmann::json::parse(r.body), configured, given), want);
    }
  }
}

// The built-in simulation with no gateway address: nothing to test.
TEST_F(DatasourceProbe, NoConfiguredAddress) {
  start("");
  for (const char* path : {kHeartbeat, kProbe}) {
    // Two ways of giving no address: no body at all, and a JSON object without the key. Both lead
    // to the empty setting, which is a normal 200 reply and not an error.
    for (const auto& [headers, body] :
         {std::pair{Headers{}, std::string()}, std::pair{kJson, std::string("{}")}}) {
      const HttpReply r = post(path, headers, body);
      ASSERT_EQ(r.status, 200u) << path;
      const auto j = nlohmann::json::parse(r.body);
      EXPECT_FALSE(j["configured"].get<bool>()) << path;
      EXPECT_FALSE(j["online"].get<bool>()) << path;
      EXPECT_EQ(j["message"], "尚未填写 ULTO 地址") << path;
    }
  }
}

// One heartbeat request and nothing else, whatever the gateway answers; the
// time from sending to the end of the answer, also when it failed.
TEST_F(DatasourceProbe, HeartbeatOutcomes) {
  FakeUltoGateway gw;
  start(gw.base_url());
  const std::string at_path = "（/v1/ulto/base/heartbeat）";
  // Takes the reply by value and holds back its head for 40 ms, which gives the latency check a
  // known lower bound.
  const auto slow = [](ScriptedReply r) {
    r.delay_before_head = 40ms;
    return r;
  };
  // "time" is preferred and "Time" is used only when the first is blank: " " with "08:00" gives
  // "08:00". A number is reported as its digits. An empty body still counts as online, with an
  // empty time, whereas text that is not JSON and JSON that is no object fail with different
  // messages. A 302 is reported as a failure, not followed.
  const struct {
    const char* name;
    ScriptedReply reply;
    std::string want;       // online|time|message
    bool measured = false;  // the gateway took 40 ms to answer
  } rows[] = {
      {"clock as text", ScriptedReply::json(R"({"time":"2026-03-01 08:00:00","Time":"x"})"),
       "true|2026-03-01 08:00:00|ULTO 心跳正常"},
      {"clock under the second key", ScriptedReply::json(R"({"time":" ","Time":"08:00"})"),
       "true|08:00|ULTO 心跳正常"},
      {"clock as a number", ScriptedReply::json(R"({"time":1767225600})"),
       "true|1767225600|ULTO 心跳正常"},
      {"empty body", ScriptedReply::json(""), "true||ULTO 心跳正常"},
      {"slow but good", slow(ScriptedReply::json(R"({"time":"t"})")), "true|t|ULTO 心跳正常", true},
      {"status 500", slow(ScriptedReply::json(R"({"time":"t"})", 500)),
       "false||通讯断开或超时：ULTO 返回 HTTP 500" + at_path, true},
      {"status 302", ScriptedReply::json("{}", 302),
       "false||通讯断开或超时：ULTO 返回 HTTP 302" + at_path},
      {"not JSON", slow(ScriptedReply::json("<html>")),
       "false||协议解析失败：ULTO 响应不是合法 JSON：<html>", true},
      {"JSON but no object", ScriptedReply::json(R"(["t"])"),
       "false||协议解析失败：ULTO 响应顶层必须是 JSON 对象"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The reply is queued for this row alone, and the request count below shows that exactly one
    // request was made for it.
    gw.enqueue(kBeatPath, row.reply);
    const auto before = gw.request_count();
    const HttpReply r = post(kHeartbeat);
    ASSERT_EQ(r.status, 200u);
    const auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(fmt::format("{}|{}|{}", j["online"].get<bool>(), j["time"].get<std::string>(),
                          j["message"].get<std::string>()),
              row.want);
    EXPECT_TRUE(j["configured"].get<bool>());
    EXPECT_EQ(j["base_url"], gw.base_url());
    const auto latency = j["latency_ms"].get<std::uint64_t>();
    // Only delayed rows have a meaningful lower bound; an immediate answer may round down to 0 ms.
    // The upper bound leaves room for a slow machine yet stays under the 3 s limit.
    if (row.measured) {
      EXPECT_GE(latency, 40u);
      EXPECT_LT(latency, 2000u);
    }
    const auto requests = gw.requests();
    // Asserted, not merely expected, because `back()` on an empty list would be undefined.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().target, kBeatPath);
    // Parsed before comparing, so spacing in the request body does not matter.
    EXPECT_EQ(nlohmann::json::parse(requests.back().body), nlohmann::json({{"cmd", "heartbeat"}}));
  }
}

// Nothing is sent to an address that cannot be reached at all; no request
// was made for an invalid address, so no time is reported.
TEST_F(DatasourceProbe, HeartbeatWithoutAnAnswer) {
  FakeUltoGateway gw;
  // This gateway accepts the connection and closes it without an answer, which has to read the
  // same as a port where nobody listens.
  gw.set_default(kBeatPath, ScriptedReply::close_connection());
  // No address is configured, so each row's address can only come from the body.
  start("");
  const std::string closed = fmt::format("127.0.0.1:{}", halvane_test::closed_local_port());
  const struct {
    std::string address, base_url, message_start;
  } rows[] = {
      {closed, "http://" + closed,
       "通讯断开或超时：无法连接 ULTO（http://" + closed + "）："},
      {gw.base_url(), gw.base_url(),
       "通讯断开或超时：无法连接 ULTO（" + gw.base_url() + "）："},
      {"http://gw:99999", "http://gw:99999", "驱动配置无效："},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    const HttpReply r = post(kHeartbeat, kJson, R"({"ulto_url":")" + row.address + R"("})");
    ASSERT_EQ(r.status, 200u);
    const auto j = nlohmann::json::parse(r.body);
    EXPECT_TRUE(j["configured"].get<bool>());
    EXPECT_FALSE(j["online"].get<bool>());
    EXPECT_EQ(j["base_url"], row.base_url);
    EXPECT_EQ(j["time"], "");
    // The connection messages end with a cause that varies, so only their fixed start is compared.
    EXPECT_TRUE(j["message"].get<std::string>().starts_with(row.message_start)) << j["message"];
    // Picks out the invalid address by its message. The other rows did try to connect, and how
    // long that took is not fixed.
    if (row.message_start.starts_with("驱动")) {
      EXPECT_EQ(j["latency_ms"], 0u);
    }
  }
}

// A gateway that keeps silent is given up after 3 s, and the reply says how
// long that took.
TEST_F(DatasourceProbe, HeartbeatTimeOut) {
  FakeUltoGateway gw;
  auto silent = ScriptedReply::json("{}");
  // Longer than the 3 s limit, and also longer than the upper bound below, so a server that waited
  // for the answer would fail the test.
  silent.delay_before_head = 4500ms;
  gw.set_default(kBeatPath, silent);
  start(gw.base_url());
  const HttpReply r = post(kHeartbeat);
  ASSERT_EQ(r.status, 200u);
  const auto j = nlohmann::json::parse(r.body);
  EXPECT_FALSE(j["online"].get<bool>());
  EXPECT_EQ(j["message"], "通讯断开或超时：连接 ULTO（" + gw.base_url() + "）超时");
  const auto latency = j["latency_ms"].get<std::uint64_t>();
  // At least 3000 ms shows that the gateway got its full time, and under 4000 ms that the server
  // gave up before the answer at 4500 ms.
  EXPECT_GE(latency, 3000u);
  EXPECT_LT(latency, 4000u);
}

// Whole replies in their key order: the heartbeat's, and the probe's of a
// gateway with more points than the reply keeps.
TEST_F(DatasourceProbe, WholeReplies) {
  FakeUltoGateway gw;
  gw.set_default(kBeatPath, ScriptedReply::json(R"({"time":"2026-03-01 08:00:00"})"));
  gw.set_default(kInfoPath, ScriptedReply::json(R"({"software-ver":"3.2"})"));
  std::string vars;
  // Builds {"vName":"D0"},{"vName":"D1"} and so on up to D499; doubled braces are how fmt writes a
  // single one. The index in each name lets the test see which points were kept and in what order.
  for (int i = 0; i < 500; ++i) vars += fmt::format("{}{{\"vName\":\"D{}\"}}", i ? "," : "", i);
  gw.set_default(
      kDevicesPath,
      ScriptedReply::json(fmt::format(
          R"({{"device_params":[{{"pName":"PLC","proName":"modbus","variables":[{}]}}]}})", vars)));
  // Without inner variables the total is exactly the 500 device variables.
  gw.set_default(kInnerPath, ScriptedReply::json(R"({"innerVariables":[]})"));
  start(gw.base_url());
  const std::string url = gw.base_url();

  const HttpReply beat = post(kHeartbeat);
  ASSERT_EQ(beat.status, 200u);
  // The latency differs from run to run, so it is taken from the reply and put into the expected
  // text. Everything else, the key order included, is compared literally.
  const auto latency = nlohmann::json::parse(beat.body)["latency_ms"].get<std::uint64_t>();
  EXPECT_EQ(beat.body, fmt::format(R"({{"configured":true,"online":true,"base_url":"{}",)"
                                   R"("time":"2026-03-01 08:00:00","latency_ms":{},)"
                                   R"("message":"ULTO 心跳正常"}})",
                                   url, latency));

  const HttpReply probe = post(kProbe);
  ASSERT_EQ(probe.status, 200u);
  const auto j = nlohmann::json::parse(probe.body);
  // The list is cut to the first 120 points in the gateway's order, D0 to D119, while `tag_count`
  // and the message still give the full 500.
  ASSERT_EQ(j["tags"].size(), 120u);
  EXPECT_EQ(j["tags"][0]["tag"], "D0");
  EXPECT_EQ(j["tags"][119]["tag"], "D119");
  // Stops inside the first tag: this fixes the order of the leading keys, with `tag_count` ahead
  // of `tags`, and leaves a tag's other fields open.
  const std::string head =
      fmt::format(R"({{"configured":true,"online":true,"base_url":"{}","version":"3.2",)"
                  R"("time":"2026-03-01 08:00:00","message":"ULTO 在线（共发现 500 个只读点位）",)"
                  R"("tag_count":500,"tags":[{{"tag":"D0",)",
                  url);
  EXPECT_TRUE(probe.body.starts_with(head)) << probe.body.substr(0, 400);
}

}  // namespace
