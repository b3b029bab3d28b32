/*
 * Runs the gateway probe and the driver read against a scripted gateway. Each case scripts replies
 * per request path, runs the call to its end and then compares two things: the result flattened to
 * text, and the trail of request targets the gateway recorded. The trail is what proves that a
 * step was skipped, which the result alone can't show. Replies have to be scripted before the call
 * starts.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/async/async.hpp"
#include "collect/realtime/driver_calls.hpp"
#include "core/record/write.hpp"
#include "sample_text.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/manual_clock.hpp"
#include "support/run_awaitable.hpp"

namespace {

namespace record = quarn_core::record;
using halvane_test::FakeUltoGateway;
using halvane_test::ScriptedReply;
using quarn_collect::realtime::ExternalTagInfo;
using quarn_collect::realtime::probe_ulto;
using quarn_collect::realtime::read_via_driver;
using quarn_collect::realtime::UltoProbeResult;
using quarn_collect::ulto::UltoDriver;
using namespace std::chrono_literals;

// These paths serve both as keys for the scripted replies and as the expected entries of the
// trails.
constexpr const char* kHeartbeat = "/v1/ulto/base/heartbeat";
constexpr const char* kInfo = "/v1/ulto/base/info";
constexpr const char* kDevices = "/v1/ulto/base/config/read";
constexpr const char* kInner = "/v1/ulto/base/innervariable/config/read";
constexpr const char* kRead = "/v1/cms/io/read";
constexpr const char* kReadExt2 = "/v1/cms/io/readext2";

// Targets are joined in the order the gateway lists them, so a trail checks sequence as well as
// presence; it is empty when nothing was sent.
std::string trail(const FakeUltoGateway& gw) {
  std::string out;
  for (const auto& r : gw.requests()) {
    if (!out.empty()) out += ",";
    out += r.target;
  }
  return out;
}

// A device list of `devices` points D0..; an inner list of `inner` points V0..
void serve_points(FakeUltoGateway& gw, int devices, int inner) {
  // Two devices give entries D0 and D1 with one comma between them, as the separator is left out
  // at index 0. A count of zero yields an empty list, which is a valid reply and not a refused
  // one.
  std::string vars;
  for (int i = 0; i < devices; ++i) vars += fmt::format("{}{{\"vName\":\"D{}\"}}", i ? "," : "", i);
  std::string inners;
  for (int i = 0; i < inner; ++i) inners += fmt::format("{}{{\"vName\":\"V{}\"}}", i ? "," : "", i);
  gw.set_default(kDevices, ScriptedReply::json(fmt::format(
                               R"({{"device_params":[{{"pName":"PLC","proName":"modbus",)"
                               R"("variables":[{}]}}]}})",
                               vars)));
  gw.set_default(kInner, ScriptedReply::json(fmt::format(R"({{"innerVariables":[{}]}})", inners)));
}

// Leaves the point lists unscripted; the row "point lists refused" relies on that by calling this
// alone.
void serve_online(FakeUltoGateway& gw) {
  gw.set_default(kHeartbeat, ScriptedReply::json(R"({"time":"2026-03-01 08:00:00"})"));
  gw.set_default(kInfo, ScriptedReply::json(R"({"software-ver":"3.2"})"));
}

// "configured online base_url|version|time|message|tag_count|tags", the
// port shown as P; the system's own words after a connection error as "…".
std::string shown(const UltoProbeResult& r, unsigned short port) {
  std::string tags;
  for (const auto& t : r.tags) tags += (tags.empty() ? "" : " ") + t.tag;
  // Long lists shrink to the first two names, the last one and the number kept, for example "D0 D1
  // .. V19 (120)". That number can differ from tag_count, which holds how many were found.
  if (r.tags.size() > 4) {
    tags = fmt::format("{} {} .. {} ({})", r.tags[0].tag, r.tags[1].tag, r.tags.back().tag,
                       r.tags.size());
  }
  std::string message = r.message;
  const std::string refused = "通讯断开或超时：无法连接 ULTO（";
  // The cut is made in bytes: the two full-width marks take three bytes each in UTF-8, so adding 6
  // keeps both and drops the system's words after them.
  if (message.starts_with(refused)) message = message.substr(0, message.find("）：") + 6) + "…";
  std::string out = fmt::format("{} {} {}|{}|{}|{}|{}|{}", r.configured, r.online, r.base_url,
                                r.version, r.time, message, r.tag_count, tags);
  // The port differs between runs, so it is replaced by a letter to keep the expected texts
  // constant. Searching on from the same position ends, because the letter put there is no digit.
  const std::string digits = std::to_string(port);
  for (auto at = out.find(digits); at != std::string::npos; at = out.find(digits, at)) {
    out.replace(at, digits.size(), "P");
  }
  return out;
}

TEST(ProbeUlto, Outcomes) {
  const std::string ok_head = "true true http://127.0.0.1:P|3.2|2026-03-01 08:00:00|";
  struct Row {
    const char* what;
    const char* address;  // {} is the port
    bool closed_port;
    std::function<void(FakeUltoGateway&)> script;
    std::string expected;
    std::string requests;
  };
  // Returns the script for a row. The counts are captured by value because the script runs long
  // after this call has returned.
  const auto points = [](int devices, int inner) {
    return [=](FakeUltoGateway& gw) {
      serve_online(gw);
      serve_points(gw, devices, inner);
    };
  };
  // The complete sequence of a probe. A refused info request or refused point lists don't shorten
  // it; only a failing heartbeat does.
  const auto all = fmt::format("{},{},{},{}", kHeartbeat, kInfo, kDevices, kInner);
  // The last three rows sit around the limit of 120 kept entries. 100 and 20 points fit exactly;
  // with 100 and 21 the count says 121 but V20 is dropped, so the list still ends in V19. With 130
  // and 20 the device points alone fill the list up to D119 and no inner variable is kept.
  const Row rows[] = {
      {"empty address", "", false, points(1, 0), "false false |||尚未填写 ULTO 地址|0|", ""},
      {"blanks only", " \t\u3000 ", false, points(1, 0), "false false |||尚未填写 ULTO 地址|0|",
       ""},
      {"blanks around, no scheme", " \u3000127.0.0.1:{}\n", false, points(2, 1),
       ok_head + "ULTO 在线（共发现 3 个只读点位）|3|D0 D1 V0", all},
      {"other scheme", " ftp://127.0.0.1:{} ", false, points(1, 0),
       "true false ftp://127.0.0.1:P|||驱动配置无效：ULTO 地址必须为有效的 http/https 地址："
       "ftp://127.0.0.1:P|0|",
       ""},
      {"not an address", "http://[::1", false, points(1, 0),
       "true false http://[::1|||驱动配置无效：ULTO 地址格式无效：http://[::1|0|", ""},
      {"nothing listens", "127.0.0.1:{}", true, points(1, 0),
       "true false http://127.0.0.1:P|||通讯断开或超时：无法连接 ULTO（http://127.0.0.1:P）：…|0|",
       ""},
      {"heartbeat refused: no browse", "http://127.0.0.1:{}", false,
       [](FakeUltoGateway& gw) {
         // Points are on offer here, so the empty result comes from the failed heartbeat and not
         // from a gateway without points.
         serve_points(gw, 1, 0);
         gw.set_default(kHeartbeat, ScriptedReply::json("{}", 503));
       },
       "true false http://127.0.0.1:P|||通讯断开或超时：ULTO 返回 HTTP 503"
       "（/v1/ulto/base/heartbeat）|0|",
       kHeartbeat},
      {"info refused: online without version", "http://127.0.0.1:{}", false,
       [](FakeUltoGateway& gw) {
         serve_online(gw);
         // Has to follow serve_online, which sets a good reply for the same path.
         gw.set_default(kInfo, ScriptedReply::json("{}", 500));
         serve_points(gw, 1, 0);
       },
       "true true http://127.0.0.1:P||2026-03-01 08:00:00|ULTO 在线（共发现 1 个只读点位）|1|D0",
       all},
      {"no points", "http://127.0.0.1:{}", false, points(0, 0),
       ok_head + "ULTO 在线，但当前尚未配置采集点位或内部变量|0|", all},
      {"point lists refused", "http://127.0.0.1:{}", false,
       [](FakeUltoGateway& gw) { serve_online(gw); },
       ok_head + "ULTO 在线，但当前尚未配置采集点位或内部变量|0|", all},
      {"exactly the limit", "http://127.0.0.1:{}", false, points(100, 20),
       ok_head + "ULTO 在线（共发现 120 个只读点位）|120|D0 D1 .. V19 (120)", all},
      {"one past the limit", "http://127.0.0.1:{}", false, points(100, 21),
       ok_head + "ULTO 在线（共发现 121 个只读点位）|121|D0 D1 .. V19 (120)", all},
      {"150 found, first 120 kept", "http://127.0.0.1:{}", false, points(130, 20),
       ok_head + "ULTO 在线（共发现 150 个只读点位）|150|D0 D1 .. D119 (120)", all},
  };
  for (const auto& row : rows) {
    // A new gateway per row keeps the trail free of earlier rows' requests.
    FakeUltoGateway gw;
    row.script(gw);
    // For the closed port the gateway still runs but the address points elsewhere, hence the empty
    // trail.
    const unsigned short port = row.closed_port ? halvane_test::closed_local_port() : gw.port();
    // The pattern is known only at run time, so fmt needs the runtime wrapper. Addresses without a
    // placeholder simply ignore the port argument.
    const std::string address = fmt::format(fmt::runtime(row.address), port);
    const UltoProbeResult r = halvane_test::run_awaitable(probe_ulto(address));
    EXPECT_EQ(shown(r, port), row.expected) << row.what;
    EXPECT_EQ(trail(gw), row.requests) << row.what;
  }
}

// T2 is listed before T1 and must stay first: entries follow the gateway's order, device points
// before inner variables, without sorting. Fields missing from a reply come out as empty texts,
// and an inner variable gets a fixed device name and no protocol.
TEST(ProbeUlto, KeepsEntriesWholeAndInBrowseOrder) {
  FakeUltoGateway gw;
  serve_online(gw);
  gw.set_default(
      kDevices,
      ScriptedReply::json(R"({"device_params":[{"pName":"PLC","proName":"modbus","variables":[)"
                          R"({"vName":"T2","vAddress":"40001","vDesc":"出口","vDataType":"float",)"
                          R"("unit":"℃"},{"vName":"T1"}]}]})"));
  gw.set_default(kInner, ScriptedReply::json(R"({"innerVariables":[{"vName":"A0","desc":"内"}]})"));
  const UltoProbeResult r = halvane_test::run_awaitable(probe_ulto(gw.base_url()));
  const std::vector<ExternalTagInfo> expected = {
      {"T2", "PLC", "modbus", "40001", "出口", "float", "℃", "device"},
      {"T1", "PLC", "modbus", "", "", "", "", "device"},
      {"A0", "内部变量", "", "", "内", "", "", "inner"},
  };
  EXPECT_EQ(r.tags, expected);
}

// The probe's own time-out: a slow gateway still answers inside it, a
// slower one is reported offline. Both probes run at once.
TEST(ProbeUlto, ThreeSecondsPerRequest) {
  // Both gateways are declared ahead of the probes so that they outlive them.
  FakeUltoGateway slow;
  FakeUltoGateway too_slow;
  for (auto* gw : {&slow, &too_slow}) {
    serve_online(*gw);
    serve_points(*gw, 1, 0);
  }
  ScriptedReply late = ScriptedReply::json(R"({"time":"t"})");
  // 2750 ms stays 250 ms inside the three seconds and 3600 ms lies 600 ms beyond, which leaves
  // room for scheduling delays on either side.
  late.delay_before_head = 2750ms;
  slow.set_default(kHeartbeat, late);
  late.delay_before_head = 3600ms;
  too_slow.set_default(kHeartbeat, late);

  // Running both together makes the test last about as long as the slower probe instead of the
  // sum. Results are read by index in the order the probes were added.
  std::vector<quarn_core::Async<UltoProbeResult>> probes;
  probes.push_back(probe_ulto(slow.base_url()));
  probes.push_back(probe_ulto(too_slow.base_url()));
  const auto results = halvane_test::run_awaitables(std::move(probes));

  EXPECT_TRUE(results[0].online) << results[0].message;
  EXPECT_EQ(results[0].time, "t");
  EXPECT_FALSE(results[1].online);
  // A time-out says nothing against the address, so the probe still counts as configured and
  // reports the base URL.
  EXPECT_TRUE(results[1].configured);
  EXPECT_EQ(results[1].base_url, too_slow.base_url());
  EXPECT_EQ(results[1].message, "通讯断开或超时：连接 ULTO（" + too_slow.base_url() + "）超时");
}

// No gateway is involved. The blank result shows that every key is written even when its value is
// empty, false or zero.
TEST(ProbeUlto, JsonForm) {
  UltoProbeResult blank;
  blank.message = "尚未填写 ULTO 地址";
  UltoProbeResult found{.configured = true,
                        .online = true,
                        .base_url = "http://127.0.0.1:6700",
                        .version = "3.2",
                        .time = "08:00:00",
                        .message = "ULTO 在线（共发现 1 个只读点位）",
                        .tag_count = 1,
                        .tags = {{"T1", "PLC", "modbus", "40001", "温度", "float", "℃", "device"}}};
  EXPECT_EQ(record::to_compact(blank),
            R"({"configured":false,"online":false,"base_url":"","version":"","time":"",)"
            R"("message":"尚未填写 ULTO 地址","tag_count":0,"tags":[]})");
  EXPECT_EQ(
      record::to_compact(found),
      R"({"configured":true,"online":true,"base_url":"http://127.0.0.1:6700",)"
      R"("version":"3.2","time":"08:00:00","message":"ULTO 在线（共发现 1 个只读点位）",)"
      R"("tag_count":1,"tags":[{"tag":"T1","device":"PLC","protocol":"modbus",)"
      R"("address":"40001","desc":"温度","data_type":"float","unit":"℃","source":"device"}]})");
}

TEST(ReadViaDriver, Outcomes) {
  struct Row {
    const char* what;
    std::vector<std::string> tags;
    std::function<void(FakeUltoGateway&)> script;
    std::string expected;  // collect_test::outcome of the result
    std::string requests;
    // Expected state of the driver after the call: 60 once it has turned to the second read path,
    // 0 in the other rows.
    std::uint32_t countdown;
  };
  // The gateway also answers heartbeat and info here, so an unwanted probe would succeed quietly
  // and be caught by the trail alone.
  const auto read_reply = [](const char* body) {
    return [=](FakeUltoGateway& gw) {
      serve_online(gw);
      gw.set_default(kRead, ScriptedReply::json(body));
    };
  };
  const std::string probe_trail = fmt::format("{},{}", kHeartbeat, kInfo);
  // An empty tag list checks the connection, and there the heartbeat alone decides: a refused info
  // request is no error. A list of blank tags sends nothing at all. In the mixed row B is missing
  // from the reply and is returned as not_exist, stamped with the manual clock's 08:00:00 while A
  // keeps the gateway's time.
  const Row rows[] = {
      {"no tags: the gateway answers", {}, read_reply("{}"), "", probe_trail, 0},
      {"no tags: only the heartbeat answers",
       {},
       [](FakeUltoGateway& gw) {
         gw.set_default(kHeartbeat, ScriptedReply::json("{}"));
         gw.set_default(kInfo, ScriptedReply::json("{}", 500));
       },
       "",
       probe_trail,
       0},
      {"no tags: heartbeat refused",
       {},
       [](FakeUltoGateway& gw) { gw.set_default(kHeartbeat, ScriptedReply::json("{}", 503)); },
       "通讯断开或超时：ULTO 返回 HTTP 503（/v1/ulto/base/heartbeat）",
       kHeartbeat,
       0},
      {"tags: one reported, one left out",
       {"B", "A"},
       read_reply(R"({"tagDatas":{"A":{"quality":0,"data":1.5,"time":"08:00:01"}}})"),
       "A good 1.5 08:00:01; B not_exist - 08:00:00",
       kRead,
       0},
      {"tags: none with a value turns the driver to the second path",
       {"A"},
       [](FakeUltoGateway& gw) {
         // Quality 0 without a data field doesn't count as a value, so the driver asks again on
         // the second path within the same call.
         gw.set_default(kRead, ScriptedReply::json(R"({"tagDatas":{"A":{"quality":0}}})"));
         gw.set_default(kReadExt2,
                        ScriptedReply::json(R"({"tagDatas":{"A":{"quality":0,"data":true,)"
                                            R"("time":"08:00:02"}}})"));
       },
       "A good true 08:00:02",
       fmt::format("{},{}", kRead, kReadExt2),
       60},
      {"tags: read refused, no probe",
       {"A"},
       [](FakeUltoGateway& gw) {
         serve_online(gw);
         gw.set_default(kRead, ScriptedReply::json("{}", 404));
       },
       "通讯断开或超时：ULTO 返回 HTTP 404（/v1/cms/io/read）",
       kRead,
       0},
      {"blank tags only: nothing sent", {" ", "\t"}, read_reply("{}"), "", "", 0},
  };
  for (const auto& row : rows) {
    FakeUltoGateway gw;
    row.script(gw);
    // The driver's options hold a pointer to this clock, so it is declared first and destroyed
    // after the driver.
    halvane_test::ManualClock clock;  // 08:00:00 local
    quarn_collect::ulto::UltoDriverOptions options;
    options.clock = &clock;
    // Each row needs its own driver, because the countdown is kept in the driver and would carry
    // over into the next row.
    auto made = UltoDriver::create(gw.base_url(), 2s, options);
    // Must stop on failure, as the driver is dereferenced below.
    ASSERT_TRUE(made.has_value()) << made.error();
    const auto r = halvane_test::run_awaitable(read_via_driver(*made, row.tags));
    EXPECT_EQ(collect_test::outcome(r), row.expected) << row.what;
    EXPECT_EQ(trail(gw), row.requests) << row.what;
    EXPECT_EQ(made->readext2_countdown().load(), row.countdown) << row.what;
  }
}

}  // namespace
