/*
 * Tables of inputs and expected results for the functions that read loosely typed gateway values:
 * a time of day, a decimal number, the first usable string of an object, and a point quality.
 * Apart from the decimal rows, the tables hold JSON text, which is parsed first so that numbers,
 * strings and other kinds reach the function as the reader delivers them. The time rows hold only
 * in the zone the test main sets.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "collect/ulto/timestamp.hpp"
#include "collect/ulto/values.hpp"
#include "core/json/reader.hpp"
#include "core/record/words.hpp"
#include "support/text_cases.hpp"

namespace {

namespace json = quarn_core::json;
using quarn_collect::ulto::parse_decimal;
using quarn_collect::ulto::pick_str;
using quarn_collect::ulto::ulto_timestamp;

using halvane_test::parsed;

// The test main runs in CST-8.
TEST(UltoTimestamp, Table) {
  struct Row {
    const char* json;
    std::optional<std::string> expected;
  };
  // A count is read as UTC and shown in local time: 1714550400 is 08:00:00 UTC, so 16:00:00 here.
  // Both rows around 1e12 lie 6400 seconds past a UTC midnight, hence 09:46:40. A text with a
  // clock time gives it as written, without a zone shift, so the row ending in Z stays 08:15:30.
  const Row rows[] = {
      {"1714550400", "16:00:00"},
      {"1714550400000", "16:00:00"},
      {"1714550400.9", "16:00:00"},
      {"1000000000000", "09:46:40"},  // exactly 1e12 still counts as seconds
      {"1000000000001", "09:46:40"},  // just above: milliseconds
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"1e300", std::nullopt},
      {"8210266876799999", "07:59:59"},  // the last millisecond of the calendar range
      {"8210266876800000", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1714550400]", std::nullopt},
      {R"("2024-05-01T08:15:30.123+08:00")", "08:15:30"},
      {R"("2024-05-01 08:15:30")", "08:15:30"},
      {R"("Wed 2024-05-01T08:15:30Z")", "08:15:30"},
      {R"("08:15")", "08:15"},
      {R"("8:15:30 PM")", "8:15:30 PM"},
      {R"(" 1714550400 ")", "16:00:00"},
      {R"("1714550400000")", "16:00:00"},
      {R"("1.7145504e9")", "16:00:00"},
      {R"("-1")", std::nullopt},
      {R"("inf")", std::nullopt},
      {R"("1e400")", std::nullopt},
      {R"("  ")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("昨天 08:15:30")", "08:15:30"},
      {R"("T时:分:秒")", "T时:分:秒"},  // eight characters but not eight bytes
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ulto_timestamp(parsed(r.json)), r.expected) << r.json;
  }
}

TEST(DecimalText, Grammar) {
  struct Row {
    const char* text;
    std::optional<double> expected;  // NaN rows are checked apart
  };
  // The whole text must be a number, so 12abc and a leading space give nothing. Size is no ground
  // for refusal: 1e-400 sinks to zero, and 0.000e999 stays zero because its digits are all zero.
  const Row rows[] = {
      {"42.5", 42.5}, {"+5", 5},   {"-5", -5},   {"1e3", 1000},   {"1E+3", 1000},
      {".5", 0.5},    {"5.", 5},   {"-0", -0.0}, {"1e-400", 0.0}, {"0.000e999", 0.0},
      {"12abc", {}},  {"", {}},    {"+", {}},    {".", {}},       {"1e", {}},
      {"1e+", {}},    {"--1", {}}, {"+-1", {}},  {" 1", {}},      {"0x10", {}},
      {"1,5", {}},    {"e5", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_decimal(r.text), r.expected) << r.text;

  // Too large a number comes back as infinity and not as an empty result; value_or(0) makes a
  // refused text fail here too.
  for (const char* t : {"inf", "-Infinity", "1e400", "-1e400", "99999e99999"})
    EXPECT_TRUE(std::isinf(parse_decimal(t).value_or(0))) << t;
  // NaN is unequal even to itself, so the table's EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(parse_decimal("NaN").value_or(0)));
}

TEST(PickStr, FirstUsableKey) {
  struct Row {
    const char* json;
    std::string expected;
  };
  // A blank a falls through to b, and null, booleans, arrays and objects are passed over. Numbers
  // are turned into text, strings are trimmed, and input that is not an object gives an empty
  // string.
  const Row rows[] = {
      {R"([{"a":"x"}])", ""},
      {R"("a")", ""},
      {R"({"a":"  ","b":" v "})", "v"},
      {R"({"a":12})", "12"},
      {R"({"a":3.5})", "3.5"},
      {R"({"a":-7})", "-7"},
      {R"({"a":null,"b":true,"c":["x"],"d":{"e":1},"e":"ok"})", "ok"},
      {R"({"z":"unused"})", ""},
      {R"({})", ""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(pick_str(parsed(r.json), {"a", "b", "c", "d", "e"}), r.expected) << r.json;
}

}  // namespace

namespace {

using quarn_collect::ulto::parse_ulto_quality;
using quarn_collect::ulto::PointQuality;
using Q = PointQuality;

// A null pointer means the member is missing, which differs from a member holding JSON null: that
// one is bad.
TEST(UltoQuality, AbsentMemberIsGood) { EXPECT_EQ(parse_ulto_quality(nullptr), Q::good); }

// One row per JSON text of the quality member.
TEST(UltoQuality, ValueTable) {
  struct Row {
    const char* json;
    Q expected;
  };
  // A number loses its fraction before the code is looked up, so 2.9 becomes 2, not_format, and
  // -0.5 becomes 0, good. A text must be a plain integer instead: "1.0" is bad although the number
  // 1.0 is not_exist. Blank text counts as good.
  const Row rows[] = {
      {"true", Q::good},
      {"false", Q::bad},
      {"null", Q::bad},
      {"[]", Q::bad},
      {"{}", Q::bad},
      {"[0]", Q::bad},
      // numbers: the gateway's codes, truncated toward zero, saturated
      {"-1", Q::not_inited},
      {"0", Q::good},
      {"1", Q::not_exist},
      {"2", Q::not_format},
      {"3", Q::device_disconnect},
      {"4", Q::bad},
      {"-2", Q::bad},
      {"2.9", Q::not_format},
      {"-1.5", Q::not_inited},
      {"-0.5", Q::good},
      {"1.0", Q::not_exist},
      {"1e30", Q::bad},
      {"-1e30", Q::bad},
      {"18446744073709551615", Q::bad},
      {"1234567890123456789012345", Q::bad},
      // texts: trimmed, ASCII lower-cased, integer first, then the words
      {R"(" OK ")", Q::good},
      {R"("good")", Q::good},
      {R"("Uncertain")", Q::uncertain},
      {R"("notexist")", Q::not_exist},
      {R"("not_exist")", Q::not_exist},
      {R"("NotInited")", Q::not_inited},
      {R"("not_inited")", Q::not_inited},
      {R"("notformat")", Q::not_format},
      {R"("not_format")", Q::not_format},
      {R"("BAD_FORMAT")", Q::not_format},
      {R"("offline")", Q::device_disconnect},
      {R"("Disconnected")", Q::device_disconnect},
      {R"("devicedisconnect")", Q::device_disconnect},
      {R"("Device_Disconnect")", Q::device_disconnect},
      {R"("bad")", Q::bad},
      {R"(" 0 ")", Q::good},
      {R"("+3")", Q::device_disconnect},
      {R"("-1")", Q::not_inited},
      {R"("-0")", Q::good},
      {R"("7")", Q::bad},
      {R"("+-1")", Q::bad},
      {R"("1.0")", Q::bad},
      {R"("+")", Q::bad},
      {R"("-")", Q::bad},
      {R"("1234567890123456789012345")", Q::bad},
      {R"("")", Q::good},
      {"\"\u3000\"", Q::good},
      {"\"\u3000ok\u00a0\"", Q::good},
      {"\"ＯＫ\"", Q::bad},
      {R"("o k")", Q::bad},
  };
  for (const auto& r : rows) {
    const auto v = quarn_core::json::parse(r.json);
    // Stops the test before the next statement dereferences an empty result.
    ASSERT_TRUE(v.has_value()) << r.json;
    EXPECT_EQ(quarn_core::record::word_of(parse_ulto_quality(&*v)),
              quarn_core::record::word_of(r.expected))
        << r.json;
  }
}

}  // namespace
