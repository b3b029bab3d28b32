/*
 * Scripted gateway replies go through a real UltoDriver, and parsed JSON goes straight into a
 * BrowseList, to pin down what probing and browsing report. In the gateway tests the replies are
 * set first, a driver is made for the fake's address, the awaitable is run to its end, and the
 * requests the fake recorded can then be checked. Results are flattened to one line of text, with
 * the fields of a probe or browse entry split by bars, so a table row can state a whole outcome
 * and an empty field shows as two bars side by side.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "collect/ulto/driver.hpp"
#include "collect/ulto/reply.hpp"
#include "core/json/reader.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/run_awaitable.hpp"

namespace {

namespace json = quarn_core::json;
using halvane_test::FakeUltoGateway;
using halvane_test::ScriptedReply;
using quarn_collect::ulto::ExternalTagInfo;
using quarn_collect::ulto::UltoDriver;
using namespace std::chrono_literals;

// The paths are spelled out here rather than taken from the driver, so a change to a path on the
// driver's side makes these tests fail.
constexpr const char* kHeartbeat = "/v1/ulto/base/heartbeat";
constexpr const char* kInfo = "/v1/ulto/base/info";
constexpr const char* kDevices = "/v1/ulto/base/config/read";
constexpr const char* kInner = "/v1/ulto/base/innervariable/config/read";

// Only the address is handed over, so the gateway object has to stay alive for as long as the
// driver sends requests.
UltoDriver driver_for(const FakeUltoGateway& gw) {
  auto made = UltoDriver::create(gw.base_url(), 2s);
  EXPECT_TRUE(made.has_value()) << made.error();
  return std::move(*made);
}

// "version|time|message" with the base address shown as "@", or the error.
std::string probe_outcome(const FakeUltoGateway& gw) {
  const UltoDriver driver = driver_for(gw);
  const auto r = halvane_test::run_awaitable(driver.probe());
  // An expected cell therefore holds either three parts or a bare error message.
  if (!r) return r.error().text();
  // Endpoint and online flag are the same for each successful probe, so they are checked here and
  // kept out of the expected text.
  EXPECT_EQ(r->endpoint, gw.base_url());
  EXPECT_TRUE(r->online);
  std::string message = r->message;
  // The rows cannot know the fake's address in advance, so its first occurrence becomes "@". A
  // message without the address is left as it is and then fails to match a row that expects the
  // sign.
  if (const auto at = message.find(gw.base_url()); at != std::string::npos) {
    message.replace(at, gw.base_url().size(), "@");
  }
  return fmt::format("{}|{}|{}", r->version, r->time, message);
}

// The time comes from the heartbeat reply and the version from the information reply. The two
// differ in weight: HTTP 503 on the heartbeat is an error although its body holds a time, while
// HTTP 500 on the information request just leaves the version empty.
TEST(UltoProbe, Replies) {
  struct Row {
    ScriptedReply heartbeat;
    ScriptedReply info;
    std::string expected;
  };
  const auto ok = [](const char* body) { return ScriptedReply::json(body); };
  // A blank text does not end the search for a key. With "software-ver" as " " and
  // "SoftwareVersion" as 3, the version is "3"; with "time" empty and "Time" as "t", the time is
  // "t". When no key gives a version, the message drops it together with its space. An empty
  // heartbeat body counts as an empty object, but "[]" is a protocol error.
  const Row rows[] = {
      {ok(R"({"time":"2026-01-01 08:00:00"})"), ok(R"({"software-ver":"3.2.1"})"),
       "3.2.1|2026-01-01 08:00:00|ULTO 3.2.1 在线（@）"},
      // The clock is passed on unconverted, trimmed or as the number's text.
      {ok(R"({"Time":" 08:00:00 "})"), ok(R"({"softwareVersion":"V2"})"),
       "V2|08:00:00|ULTO V2 在线（@）"},
      {ok(R"({"time":1714550400,"Time":"x"})"), ok(R"({"software-ver":" ","SoftwareVersion":3})"),
       "3|1714550400|ULTO 3 在线（@）"},
      {ok(R"({"time":"","Time":"t"})"), ok(R"({"SoftwareVersion":null})"), "|t|ULTO 在线（@）"},
      {ok(""), ok("{}"), "||ULTO 在线（@）"},
      // Without the information the gateway is still online.
      {ok(R"({"Time":"09:10:11"})"), ScriptedReply::json("{}", 500), "|09:10:11|ULTO 在线（@）"},
      {ok("{}"), ok("<html>"), "||ULTO 在线（@）"},
      {ScriptedReply::json(R"({"time":"x"})", 503), ok(R"({"software-ver":"1"})"),
       "通讯断开或超时：ULTO 返回 HTTP 503（/v1/ulto/base/heartbeat）"},
      {ok("[]"), ok(R"({"software-ver":"1"})"), "协议解析失败：ULTO 响应顶层必须是 JSON 对象"},
  };
  for (const auto& r : rows) {
    // Each row has its own gateway, so no scripted reply carries over to the next one.
    FakeUltoGateway gw;
    gw.set_default(kHeartbeat, r.heartbeat);
    gw.set_default(kInfo, r.info);
    EXPECT_EQ(probe_outcome(gw), r.expected) << r.heartbeat.body << " / " << r.info.body;
  }
}

TEST(UltoProbe, SendsHeartbeatThenInfo) {
  FakeUltoGateway gw;
  gw.set_default(kHeartbeat, ScriptedReply::json("{}"));
  gw.set_default(kInfo, ScriptedReply::json("{}"));
  // The returned text is not needed; the call is made for the requests it leaves in the gateway's
  // record.
  probe_outcome(gw);
  const auto requests = gw.requests();
  // Must stop the test on failure, since the indexing below needs both elements.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, kHeartbeat);
  EXPECT_EQ(requests[0].body, R"({"cmd":"heartbeat"})");
  EXPECT_EQ(requests[1].target, kInfo);
  EXPECT_EQ(requests[1].body, R"({"cmd":"info"})");

  // A failed heartbeat ends the probe before the information request.
  FakeUltoGateway down;
  // The heartbeat path has no script on this gateway, which makes the fake answer it with 404.
  down.set_default(kInfo, ScriptedReply::json("{}"));
  EXPECT_EQ(probe_outcome(down), "通讯断开或超时：ULTO 返回 HTTP 404（/v1/ulto/base/heartbeat）");
  // An information reply was ready, so a count of one shows that it was not asked for.
  EXPECT_EQ(down.request_count(), 1u);
}

// Entries keep the order of the list, so a row also fixes the order in which they were added. A
// tag with just a device reads "T1|A||||||device", the five bars after the first empty field
// standing for the other missing ones.
std::string entries_text(const std::vector<ExternalTagInfo>& list) {
  std::string out;
  for (const auto& e : list) {
    // The separator goes between entries only, so an empty list gives "", which the rows without
    // entries expect.
    if (!out.empty()) out += "; ";
    out += fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", e.tag, e.device, e.protocol, e.address, e.desc,
                       e.data_type, e.unit, e.source);
  }
  return out;
}

// The device-point reply alone: which devices and variables it lists, and how.
TEST(UltoBrowseList, DevicePoints) {
  struct Row {
    const char* reply;
    std::string expected;
  };
  // Names and lists follow different rules. A blank name moves on to the next key, so "vName" as "
  // " with "name" as "w" gives "w", and a number gives its text, so "id" as 7 gives "7". A list
  // key that is present ends the search even with an object or an empty array in it, which is why
  // devices A and B of the fourth row list nothing. Elements that are not objects, and variables
  // without a usable name, are skipped.
  const Row rows[] = {
      {R"({"device_params":[{"pName":"炉1","proName":"modbus","variables":[
           {"vName":"T1","vAddress":"40001","vDesc":"温度","vDataType":"float","unit":"℃"},
           {"name":"T2","address":"40003","desc":"d","dataType":"int"},
           {"tagName":"T3","description":"e","type":"bool"},
           {"Name":"T4","Remark":"r"}]}]})",
       "T1|炉1|modbus|40001|温度|float|℃|device; T2|炉1|modbus|40003|d|int||device; "
       "T3|炉1|modbus||e|bool||device; T4|炉1|modbus||r|||device"},
      // A tag name is listed once, under its first device.
      {R"({"device_params":[{"pName":"A","variables":[{"vName":"T1"},{"vName":"T1","vDesc":"x"}]},
                            {"pName":"B","tags":[{"vName":"T1"},{"vName":"T2"}]}]})",
       "T1|A||||||device; T2|B||||||device"},
      // Device names and their fallbacks; a number gives its text.
      {R"({"device_params":[{"tags":[{"vName":"a"}]},{"deviceName":"D","tags":[{"vName":"b"}]},
           {"pName":" ","DeviceName":"E","tags":[{"vName":"c"}]},{"name":"F","tags":[{"vName":"d"}]},
           {"pId":12,"id":"G","tags":[{"vName":"e"}]},{"id":"H","tags":[{"id":7}]}]})",
       "a|未命名设备||||||device; b|D||||||device; c|E||||||device; d|F||||||device; "
       "e|12||||||device; 7|H||||||device"},
      // The first present list key decides, whatever it holds.
      {R"({"device_params":[{"pName":"A","variables":{"x":1},"tag_params":[{"vName":"no"}]},
                            {"pName":"B","variables":[],"tags":[{"vName":"no"}]},
                            {"pName":"C","tag_params":[{"vName":"t"}],"TagParams":[{"vName":"no"}]},
                            {"pName":"D","TagParams":[{"vName":"u"}]},
                            {},"device",[{"vName":"no"}],
                            {"pName":"E","tags":["v",{"vName":""},{"vName":" ","name":"w"},
                                                  {"vName":null,"id":true}]}]})",
       "t|C||||||device; u|D||||||device; w|E||||||device"},
      // The device list: "DeviceParams" only when "device_params" is absent.
      {R"({"DeviceParams":[{"pName":"A","tags":[{"vName":"x"}]}]})", "x|A||||||device"},
      {R"({"device_params":{},"DeviceParams":[{"pName":"A","tags":[{"vName":"x"}]}]})", ""},
      {R"({"device_params":[],"DeviceParams":[{"pName":"A","tags":[{"vName":"x"}]}]})", ""},
      {R"({"devices":[{"pName":"A","tags":[{"vName":"x"}]}]})", ""},
      {"{}", ""},
  };
  for (const auto& r : rows) {
    const auto reply = json::parse(r.reply);
    // Has to end the test on a parse failure, because the reply is dereferenced right after.
    ASSERT_TRUE(reply.has_value()) << r.reply;
    // A list leaves out names it already holds, so sharing one between rows would hide entries.
    quarn_collect::ulto::BrowseList list;
    list.add_device_points(reply->as_object());
    EXPECT_EQ(entries_text(list.entries()), r.expected) << r.reply;
  }
}

// These entries carry the fixed device name and the source "inner". Protocol and address stay
// empty even though the first row supplies "p" and "a" for them.
TEST(UltoBrowseList, InnerVariables) {
  struct Row {
    const char* reply;
    std::string expected;
  };
  // Unlike a device point, an inner variable takes no name from "id", so "V4" is missing from the
  // result. The repeated "V1" and the two bare elements add nothing either. An "innerVariables"
  // key holding a text or an empty array still keeps "inner_params" from being read.
  const Row rows[] = {
      {R"({"innerVariables":[{"vName":"V1","vDesc":"d","vDataType":"int","unit":"s",
           "vAddress":"a","proName":"p"},{"name":"V2","description":"e","type":"bool"},
           {"tagName":"V3","Remark":"r"},{"id":"V4"},{"Name":"V5","desc":"f","dataType":"x"},
           {"vName":"V1"},"V6",7]})",
       "V1|内部变量|||d|int|s|inner; V2|内部变量|||e|bool||inner; V3|内部变量||||||inner; "
       "V5|内部变量|||f|x||inner"},
      {R"({"inner_params":[{"vName":"a"}],"InnerParams":[{"vName":"no"}]})",
       "a|内部变量||||||inner"},
      {R"({"InnerParams":[{"vName":"b"}]})", "b|内部变量||||||inner"},
      {R"({"innerVariables":"x","inner_params":[{"vName":"no"}]})", ""},
      {R"({"innerVariables":[],"inner_params":[{"vName":"no"}]})", ""},
  };
  for (const auto& r : rows) {
    const auto reply = json::parse(r.reply);
    ASSERT_TRUE(reply.has_value()) << r.reply;
    quarn_collect::ulto::BrowseList list;
    list.add_inner_variables(reply->as_object());
    EXPECT_EQ(entries_text(list.entries()), r.expected) << r.reply;
  }
}

// Both configuration requests against the gateway; a failed one only leaves
// out its own entries, and names are shared between the two.
TEST(UltoBrowse, AgainstGateway) {
  const auto ok = [](const char* body) { return ScriptedReply::json(body); };
  const char* devices = R"({"device_params":[
      {"pName":"A","proName":"s7","variables":[{"vName":"T1"},{"vName":"T2"}]},
      {"pName":"B","variables":[{"vName":"T1","vDesc":"second"}]}]})";
  const char* inner = R"({"innerVariables":[{"vName":"T1"},{"vName":"V1"}]})";
  struct Row {
    ScriptedReply devices;
    ScriptedReply inner;
    std::string expected;
  };
  // "T1" occurs under A, under B and among the inner variables. When both requests succeed, A's
  // entry wins; when the device request fails, nothing has claimed the name and "T1" appears as an
  // inner variable instead.
  const Row rows[] = {
      {ok(devices), ok(inner), "T1|A|s7|||||device; T2|A|s7|||||device; V1|内部变量||||||inner"},
      {ScriptedReply::json(devices, 500), ok(inner),
       "T1|内部变量||||||inner; V1|内部变量||||||inner"},
      {ok("not json"), ok(inner), "T1|内部变量||||||inner; V1|内部变量||||||inner"},
      {ok(devices), ScriptedReply::json("{}", 503), "T1|A|s7|||||device; T2|A|s7|||||device"},
      {ok(""), ok("[]"), ""},
  };
  for (const auto& r : rows) {
    FakeUltoGateway gw;
    gw.set_default(kDevices, r.devices);
    gw.set_default(kInner, r.inner);
    const UltoDriver driver = driver_for(gw);
    // The result is a plain list without an error, so a failed request shows up just as missing
    // entries.
    EXPECT_EQ(entries_text(halvane_test::run_awaitable(driver.browse())), r.expected)
        << r.devices.body << " / " << r.inner.body;

    const auto requests = gw.requests();
    // Two requests are expected in each row, including those where the first one failed.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, kDevices);
    EXPECT_EQ(requests[1].target, kInner);
    for (const auto& q : requests) {
      EXPECT_EQ(q.method, "POST");
      // Browsing sends no body at all, unlike the probe with its "cmd" object, and so no content
      // type either.
      EXPECT_EQ(q.body, "");
      EXPECT_FALSE(q.header("Content-Type").has_value());
    }
  }
}

}  // namespace
