/*
 * Follows a read reply from JSON to samples: first the decoding of whole replies and of single
 * entries, then the conversion of one value, and last a complete read through the driver. Samples
 * are compared as text in the form "name quality value time", with "-" for no value. The decoder
 * is handed a fallback time for samples without a usable one; it is a constant in the decoding
 * tests, while the complete read takes it from a manual clock.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "collect/ulto/driver.hpp"
#include "collect/ulto/reply.hpp"
#include "collect/ulto/values.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "sample_text.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/manual_clock.hpp"
#include "support/run_awaitable.hpp"
#include "support/text_cases.hpp"

namespace {

namespace json = quarn_core::json;
using quarn_collect::driver::DriverResult;
using quarn_collect::ulto::coerce_ulto_value;
using quarn_collect::ulto::decode_read_reply;
using quarn_collect::ulto::PointValue;
using quarn_collect::ulto::UltoSamples;
using namespace std::chrono_literals;

// Where this time appears in an expected text, the sample had no usable time of its own.
constexpr const char* kDefaultTime = "12:34:56";

using halvane_test::parsed;

using collect_test::outcome;
using collect_test::show;

TEST(UltoReadReply, ContainerAndTable) {
  // A missing table, one of the wrong type and one with its key in the wrong case all give this
  // same error.
  const std::string missing = "协议解析失败：ULTO 读值返回缺少 tagDatas 对象";
  struct Row {
    const char* reply;
    std::string expected;
  };
  // An object in "body" is the sole place searched, even if it is empty and a valid table sits
  // beside it; a text or null there is passed over and the top level is used. A "tagDatas" key
  // that is present decides in the same way, so null in it is an error although "TagDatas" holds a
  // table. An empty table is a success without samples.
  const Row rows[] = {
      {R"({"body":"x","tagDatas":{"A":1}})", "A good 1 12:34:56"},
      {R"({"body":null,"tagDatas":{"A":1}})", "A good 1 12:34:56"},
      {R"({"body":{"tagDatas":{"B":2}},"tagDatas":{"A":1}})", "B good 2 12:34:56"},
      {R"({"body":{"TagDatas":{"B":2}}})", "B good 2 12:34:56"},
      {R"({"body":{"x":1},"tagDatas":{"A":1}})", missing},
      {R"({"body":{},"tagDatas":{"A":1}})", missing},
      {R"({"tagDatas":{}})", ""},
      {R"({"tagDatas":[{"A":1}]})", missing},
      {R"({"tagDatas":null,"TagDatas":{"A":1}})", missing},
      {R"({"tagDatas":5,"TagDatas":{"A":1}})", missing},
      {R"({"TagDatas":{"A":1}})", "A good 1 12:34:56"},
      {R"({"tagdatas":{"A":1}})", missing},
      {R"({})", missing},
      // Byte order of the names, multi-byte ones last.
      {R"({"tagDatas":{"b":1,"ä":3,"B":2,"a":4}})",
       "B good 2 12:34:56; a good 4 12:34:56; b good 1 12:34:56; ä good 3 12:34:56"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(outcome(decode_read_reply(parsed(r.reply).as_object(), kDefaultTime)), r.expected)
        << r.reply;
  }
}

TEST(UltoReadReply, Entries) {
  struct Row {
    const char* entry;
    std::string expected;  // of the one sample "A"
  };
  // A bare null gives not_inited, but an object without a value gives good with no value. The
  // number 1714550400 is 08:00:00 UTC and shows as 16:00:00 at +08:00, and 1714550400000 is read
  // as milliseconds with the same result. A time given as text keeps its clock part unshifted,
  // even with a "Z" at its end.
  const Row rows[] = {
      // Bare values.
      {"5", "good 5 12:34:56"},
      {"null", "not_inited - 12:34:56"},
      {R"(" 7 ")", "good 7 12:34:56"},
      {R"("  ")", "not_inited - 12:34:56"},
      {"false", "good false 12:34:56"},
      {R"([1,"a"])", R"(good '[1,"a"]' 12:34:56)"},
      // Object entries: value keys.
      {"{}", "good - 12:34:56"},
      {R"({"data":null,"value":5})", "good - 12:34:56"},
      {R"({"value":5,"Value":6})", "good 5 12:34:56"},
      {R"({"Value":"on"})", "good 'on' 12:34:56"},
      {R"({"data":"TRUE","Quality":"ok"})", "good true 12:34:56"},
      {R"({"data":{"x":1}})", R"(good '{"x":1}' 12:34:56)"},
      // Quality keys; only a good sample carries a value.
      {R"({"quality":3,"data":1})", "device_disconnect - 12:34:56"},
      {R"({"quality":"uncertain","data":1})", "uncertain - 12:34:56"},
      {R"({"quality":"offline","Quality":0,"data":1})", "device_disconnect - 12:34:56"},
      {R"({"quality":null,"Quality":0,"data":1})", "bad - 12:34:56"},
      {R"({"Quality":-1,"data":1})", "not_inited - 12:34:56"},
      {R"({"quality":true,"data":1})", "good 1 12:34:56"},
      // Time keys: a present "timestamp" decides, even when unusable.
      {R"({"data":1,"timestamp":1714550400})", "good 1 16:00:00"},
      {R"({"data":1,"timestamp":"2024-05-01T08:15:30Z","time":"09:00:00"})", "good 1 08:15:30"},
      {R"({"data":1,"time":"2024-05-01 08:15:30"})", "good 1 08:15:30"},
      {R"({"data":1,"time":"shift 2"})", "good 1 shift 2"},
      {R"({"timestamp":0,"time":"08:00:00"})", "good - 12:34:56"},
      {R"({"data":1,"timestamp":null,"time":"08:00:00"})", "good 1 12:34:56"},
      {R"({"data":1,"time":"  "})", "good 1 12:34:56"},
      {R"({"quality":1,"timestamp":1714550400000})", "not_exist - 16:00:00"},
  };
  for (const auto& r : rows) {
    // Doubled braces are fmt's escape for single ones, so the entry 5 becomes
    // {"tagDatas":{"A":5}}.
    const json::Value reply = parsed(fmt::format(R"({{"tagDatas":{{"A":{}}}}})", r.entry));
    EXPECT_EQ(outcome(decode_read_reply(reply.as_object(), kDefaultTime)), "A " + r.expected)
        << r.entry;
  }
}

TEST(CoerceUltoValue, Table) {
  struct Row {
    const char* json;
    std::optional<PointValue> expected;
  };
  // Text turns into a number only if all of it, once trimmed, is a finite decimal: " 42.5 " gives
  // 42.5, while "12abc", "0x10", "NaN" and the overflowing "1e400" stay text. Blank text gives no
  // value, like null. Arrays and objects become compact JSON with sorted keys, so {"b":1,"a":2}
  // turns into {"a":2,"b":1}.
  const Row rows[] = {
      {"null", std::nullopt},
      {"true", PointValue(true)},
      {"7", PointValue(7.0)},
      {"-3", PointValue(-3.0)},
      {"18446744073709551615", PointValue(18446744073709551615.0)},
      {"2.5", PointValue(2.5)},
      {R"(" 42.5 ")", PointValue(42.5)},
      {R"("TRUE")", PointValue(true)},
      {R"("False")", PointValue(false)},
      {R"("1e3")", PointValue(1000.0)},
      {R"("+5")", PointValue(5.0)},
      {R"(".5")", PointValue(0.5)},
      {R"("12abc")", PointValue("12abc")},
      {R"(" inf ")", PointValue("inf")},
      {R"("NaN")", PointValue("NaN")},
      {R"("1e400")", PointValue("1e400")},
      {R"("0x10")", PointValue("0x10")},
      {R"("yes")", PointValue("yes")},
      {R"(" 运行 ")", PointValue("运行")},
      {R"("")", std::nullopt},
      {R"("  ")", std::nullopt},
      {R"("　")", std::nullopt},  // U+3000 only
      {R"([1,"a"])", PointValue(R"([1,"a"])")},
      {R"({"b":1,"a":2})", PointValue(R"({"a":2,"b":1})")},
      {"[]", PointValue("[]")},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(show(coerce_ulto_value(parsed(r.json))), show(r.expected)) << r.json;
    // Compares type and exact value, which the check above can do only as far as show prints them.
    EXPECT_EQ(coerce_ulto_value(parsed(r.json)), r.expected) << r.json;
  }
}

// The fake answers with the requested names, leaving one out; the samples
// without a time of their own carry the driver clock's local time.
TEST(UltoReadValues, AgainstGateway) {
  constexpr const char* kRead = "/v1/cms/io/read";
  halvane_test::FakeUltoGateway gw;
  // The two queued replies are used up first, in this order; the handler answers the third read.
  gw.enqueue(kRead, halvane_test::ScriptedReply::json(R"({"tagDatas":{}})", 503));
  gw.enqueue(kRead, halvane_test::ScriptedReply::json(R"({"data":{}})"));
  gw.set_handler(kRead, [](const halvane_test::RecordedRequest& req) {
    json::Object table;
    std::size_t i = 0;
    const json::Value request = parsed(req.body);
    for (const auto& name : request.as_object().find("tagNames")->as_array()) {
      const std::string& tag = name.as_string();
      // Counts before the skip, so a value tells the place of its name in the request: b is 1, T1
      // is 2, gone is 3 and A is 4. This leads to 10 for b and 40 for A.
      ++i;
      if (tag == "gone") continue;
      if (tag.starts_with("T")) {
        // The value is sent as the text "2" and is expected back as the number 2, and the entry's
        // own timestamp must win over the clock.
        table[tag] = json::Object{{"data", fmt::format("{}", i)}, {"timestamp", 1714550400000}};
      } else {
        table[tag] = json::Value(i * 10);
      }
    }
    return halvane_test::ScriptedReply::json(
        json::to_compact(json::Object{{"body", json::Object{{"tagDatas", std::move(table)}}}}));
  });

  // Declared ahead of the driver, which receives its address, so that it is destroyed after the
  // driver.
  halvane_test::ManualClock clock(1'600'000'000'000);  // 20:26:40 at +08:00
  auto driver = quarn_collect::ulto::UltoDriver::create(gw.base_url(), 2s, {.clock = &clock});
  ASSERT_TRUE(driver.has_value()) << driver.error();

  auto read = [&] {
    // The names die before the request runs.
    const std::vector<std::string> names{"b", "T1", "gone", "A"};
    return driver->read_values(kRead, names);
  };
  EXPECT_EQ(outcome(halvane_test::run_awaitable(read())),
            "通讯断开或超时：ULTO 返回 HTTP 503（/v1/cms/io/read）");
  EXPECT_EQ(outcome(halvane_test::run_awaitable(read())),
            "协议解析失败：ULTO 读值返回缺少 tagDatas 对象");
  // Samples come in byte order of their names, with capitals before "b", and not in the order
  // asked for. The name the gateway left out is simply absent and causes no error.
  EXPECT_EQ(outcome(halvane_test::run_awaitable(read())),
            "A good 40 20:26:40; T1 good 2 16:00:00; b good 10 20:26:40");

  const auto requests = gw.requests();
  // Three reads make three requests, so the 503 was not retried.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& q : requests) {
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, kRead);
    // All four names arrive in the order given, although the vector they came from was gone by
    // then.
    EXPECT_EQ(q.body, R"({"tagNames":["b","T1","gone","A"]})");
    EXPECT_EQ(q.header("Content-Type"), "application/json");
  }
}

}  // namespace
