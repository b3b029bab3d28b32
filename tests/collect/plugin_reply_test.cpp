// Reading what driver plugins answer: the plugin's JSON taken out of the MCP
// tool result, the read answer turned into one sample per requested name,
// and the browse answer's points decoded from the tool's own text.

#include "collect/driver/plugin_reply.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "support/manual_clock.hpp"

namespace {

namespace json = quarn_core::json;
using quarn_collect::driver::decode_browse_reply;
using quarn_collect::driver::decode_read_answer;
using quarn_collect::driver::parse_driver_reply;
using quarn_collect::driver::read_reply_samples;
using quarn_collect::ulto::PointQuality;
using quarn_collect::ulto::UltoSamples;

// Text that does not parse is recorded as a failure together with the text, and the test goes on
// with an empty value, so a slip in a table shows up without ending the whole table.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A tool result whose first content element carries `text`.
json::Value tool_text(std::string text) {
  return json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", text}}}},
                      {"isError", false}};
}

TEST(ParseDriverReply, TakesTheFirstTextOrFails) {
  // The error flag is looked at first: only a JSON true makes a communication failure, whose
  // detail is the first element's text, even when empty, or a stock phrase if there is no such
  // string. Without the flag, that text must be one complete JSON document, else the result is a
  // protocol failure. In the row with trailing bytes, the object takes columns 1 to 7 and a blank
  // column 8, so the stray x is reported at column 9.
  const struct {
    const char* name;
    json::Value result;
    std::string want;  // compact answer, or the failure's text
  } rows[] = {
      {"error flag with empty text", parsed(R"({"isError":true,"content":[{"text":""}]})"),
       "通讯断开或超时："},
      {"error flag with text", parsed(R"({"isError":true,"content":[{"text":"PLC 拒绝"}]})"),
       "通讯断开或超时：PLC 拒绝"},
      {"error flag alone", parsed(R"({"isError":true})"), "通讯断开或超时：驱动插件返回错误"},
      {"error flag, text not a string", parsed(R"({"isError":true,"content":[{"text":5}]})"),
       "通讯断开或超时：驱动插件返回错误"},
      {"only JSON true is the error flag",
       parsed(R"({"isError":"true","content":[{"text":"{}"}]})"), "{}"},
      {"error flag false", parsed(R"({"isError":false,"content":[{"text":"[1,2]"}]})"), "[1,2]"},
      {"text that is not JSON", tool_text("oops"),
       "协议解析失败：解析驱动插件返回 JSON 失败：expected value at line 1 column 1"},
      {"text with trailing bytes", tool_text(R"({"a":1} x)"),
       "协议解析失败：解析驱动插件返回 JSON 失败：trailing characters at line 1 column 9"},
      {"empty object", parsed("{}"), "协议解析失败：驱动插件返回缺少文本内容"},
      {"empty content", parsed(R"({"content":[]})"), "协议解析失败：驱动插件返回缺少文本内容"},
      {"text not a string", parsed(R"({"content":[{"text":5}]})"),
       "协议解析失败：驱动插件返回缺少文本内容"},
      {"first element not an object", parsed(R"({"content":["{}",{"text":"{}"}]})"),
       "协议解析失败：驱动插件返回缺少文本内容"},
      {"content not a list", parsed(R"({"content":{"text":"{}"}})"),
       "协议解析失败：驱动插件返回缺少文本内容"},
      {"bare string", parsed(R"("{\"online\":true}")"), "协议解析失败：驱动插件返回缺少文本内容"},
      {"second element ignored",
       parsed(R"({"content":[{"text":"{\"a\":1}"},{"text":"oops"}]})"), R"({"a":1})"},
      {"second element not used as a fallback", parsed(R"({"content":[{},{"text":"{}"}]})"),
       "协议解析失败：驱动插件返回缺少文本内容"},
  };
  for (const auto& row : rows) {
    const auto got = parse_driver_reply(row.result);
    // The answer is written compactly, so spacing in the plugin's text does not matter and one
    // column can hold either outcome.
    EXPECT_EQ(got ? json::to_compact(*got) : got.error().text(), row.want) << row.name;
  }
}

// Indexed by the numeric value of the quality, so the words must stand in the order of the
// enumerators. A value past the last word makes at() throw instead of printing a wrong word.
constexpr std::array<const char*, 7> kQualityWords = {
    "not_inited", "good", "uncertain", "not_exist", "not_format", "device_disconnect", "bad"};

// "name quality value @time" per sample, in name order; the value "-" when none.
std::string shown(const UltoSamples& samples) {
  std::string out;
  for (const auto& [name, s] : samples) {
    std::string value = "-";
    if (s.value) {
      // A value holds one kind, so at most one of these lines applies. Text is quoted to tell the
      // text 'true' from the boolean, and a value of any other kind stays "-".
      if (const double* d = s.value->if_number()) value = fmt::format("{}", *d);
      if (const bool* b = s.value->if_bool()) value = *b ? "true" : "false";
      if (const std::string* t = s.value->if_text()) value = "'" + *t + "'";
    }
    out += fmt::format("{}{} {} {} @{}", out.empty() ? "" : "; ", s.tag,
                       kQualityWords.at(static_cast<std::size_t>(s.quality)), value, s.time);
    EXPECT_EQ(name, s.tag);
  }
  return out;
}

// Read time of the manual clock: 2026-01-01 08:00:00 local.
constexpr const char* kT2Missing = "T2 not_exist - @08:00:00";

TEST(ReadAnswer, OneSamplePerRequestedNameOrTheReadsFailure) {
  const halvane_test::ManualClock clock;
  // Both names are asked for in each row, so an answer that mentions only T1 still has to yield
  // T2, as not_exist.
  const std::vector<std::string> t1_t2 = {"T1", "T2"};
  // The quality word is trimmed and lower-cased before it is looked up, so " OK " is good. A
  // quality that is missing, blank, unknown or not a string gives bad. A value is kept only when
  // the quality is good, and a good sample whose value is missing, null or a list is turned into
  // not_format. An updated_at that is empty or not a string is replaced by the time of the read. A
  // missing samples object is a protocol failure, whereas an empty one is a valid answer.
  const struct {
    const char* name;
    const char* answer;
    std::string want;
  } rows[] = {
      {"no samples", R"({"online":true})", "协议解析失败：驱动插件返回缺少 samples 字典"},
      {"samples not an object", R"({"samples":[]})", "协议解析失败：驱动插件返回缺少 samples 字典"},
      {"answer not an object", "[]", "协议解析失败：驱动插件返回缺少 samples 字典"},
      {"quality trimmed and lower-cased",
       R"({"samples":{"T1":{"quality":" OK ","value":3.5,"updated_at":"07:59:58"}}})",
       std::string("T1 good 3.5 @07:59:58; ") + kT2Missing},
      {"good with a null value", R"({"samples":{"T1":{"quality":"good","value":null}}})",
       std::string("T1 not_format - @08:00:00; ") + kT2Missing},
      {"good without a value", R"({"samples":{"T1":{"quality":"0"}}})",
       std::string("T1 not_format - @08:00:00; ") + kT2Missing},
      {"good with a list", R"({"samples":{"T1":{"quality":"0","value":[1]}}})",
       std::string("T1 not_format - @08:00:00; ") + kT2Missing},
      {"\"0\" with a boolean and a text",
       R"({"samples":{"T1":{"quality":"0","value":true},"T2":{"quality":"Good","value":"开"}}})",
       "T1 good true @08:00:00; T2 good '开' @08:00:00"},
      {"an integer is read as a number", R"({"samples":{"T1":{"quality":"ok","value":7}}})",
       std::string("T1 good 7 @08:00:00; ") + kT2Missing},
      {"sample not an object", R"({"samples":{"T1":5}})",
       std::string("T1 bad - @08:00:00; ") + kT2Missing},
      {"quality a number", R"({"samples":{"T1":{"quality":5,"value":1}}})",
       std::string("T1 bad - @08:00:00; ") + kT2Missing},
      {"quality blank", R"({"samples":{"T1":{"quality":"  ","value":1}}})",
       std::string("T1 bad - @08:00:00; ") + kT2Missing},
      {"quality missing", R"({"samples":{"T1":{"value":1}}})",
       std::string("T1 bad - @08:00:00; ") + kT2Missing},
      {"unknown word", R"({"samples":{"T1":{"quality":"fine","value":1}}})",
       std::string("T1 bad - @08:00:00; ") + kT2Missing},
      {"timeout keeps no value", R"({"samples":{"T1":{"quality":"timeout","value":3}}})",
       std::string("T1 device_disconnect - @08:00:00; ") + kT2Missing},
      {"other words of the table",
       R"({"samples":{"T1":{"quality":"NotExist"},"T2":{"quality":"uncertain","value":1}}})",
       "T1 not_exist - @08:00:00; T2 uncertain - @08:00:00"},
      {"empty updated_at gives the read time",
       R"({"samples":{"T1":{"quality":"ok","value":1,"updated_at":""},"T2":{"quality":"ok","value":2,"updated_at":5}}})",
       "T1 good 1 @08:00:00; T2 good 2 @08:00:00"},
      {"unrequested names ignored", R"({"samples":{"T3":{"quality":"ok","value":1}}})",
       "T1 not_exist - @08:00:00; T2 not_exist - @08:00:00"},
      {"offline alone", R"({"online":false,"samples":{}})", "通讯断开或超时：现场设备断开连接"},
      {"offline with an empty error", R"({"online":false,"error":"","detail":"x"})",
       "通讯断开或超时："},
      {"offline with an error that is no text", R"({"online":false,"error":5,"detail":"x"})",
       "通讯断开或超时：现场设备断开连接"},
      {"offline with a detail", R"({"online":false,"detail":"PLC 掉线"})",
       "通讯断开或超时：PLC 掉线"},
      {"offline with a detail that is no text", R"({"online":false,"detail":null})",
       "通讯断开或超时：现场设备断开连接"},
      {"online 0 counts as online", R"({"online":0,"error":"x","samples":{}})",
       "T1 not_exist - @08:00:00; T2 not_exist - @08:00:00"},
      {"online \"false\" counts as online", R"({"online":"false","samples":{}})",
       "T1 not_exist - @08:00:00; T2 not_exist - @08:00:00"},
  };
  // Only a JSON false in "online" fails the whole read, and it does so before samples are looked
  // for. The message comes from "error" if that key is there, otherwise from "detail". If the one
  // chosen is not text, the stock phrase is used, so an error of 5 beside the detail "x" does not
  // show x.
  for (const auto& row : rows) {
    const auto got = decode_read_answer(parsed(row.answer), t1_t2, clock);
    EXPECT_EQ(got ? shown(*got) : got.error().text(), row.want) << row.name;
  }
}

TEST(ReadAnswer, ANameAskedTwiceGivesOneSample) {
  const halvane_test::ManualClock clock;
  // The samples are keyed by name, so asking twice does not give two entries.
  const std::vector<std::string> twice = {"T1", "T1"};
  const auto got =
      decode_read_answer(parsed(R"({"samples":{"T1":{"quality":"ok","value":1}}})"), twice, clock);
  ASSERT_TRUE(got);
  EXPECT_EQ(shown(*got), "T1 good 1 @08:00:00");
}

TEST(ReadAnswer, FromTheToolResultTheReplysFailureComesFirst) {
  const halvane_test::ManualClock clock;
  const std::vector<std::string> names = {"T1"};
  // This result has neither an error text nor content. If the flag were not heeded first, the
  // missing text would give a protocol failure instead of this one.
  const auto flagged = read_reply_samples(parsed(R"({"isError":true})"), names, clock);
  ASSERT_FALSE(flagged);
  EXPECT_EQ(flagged.error().text(), "通讯断开或超时：驱动插件返回错误");
  // The answer travels as JSON inside a JSON string, so this path runs both steps: taking the text
  // out and decoding the samples in it.
  const auto read = read_reply_samples(
      tool_text(R"({"samples":{"T1":{"quality":"ok","value":2.5}}})"), names, clock);
  ASSERT_TRUE(read);
  EXPECT_EQ(shown(*read), "T1 good 2.5 @08:00:00");
}

// Holds all eight keys that a point must have in object form, each with a string as its value.
constexpr const char* kPoint =
    R"({"tag":"T1","device":"D","protocol":"modbus_tcp","address":"40001","desc":"温度","data_type":"float","unit":"℃","source":"device"})";

TEST(BrowseReply, PointsThroughTheRecordsFieldTable) {
  // A point is accepted in two forms: an object with each of the eight keys exactly once, where
  // other keys are skipped, or an array of exactly eight strings in the same order. One that does
  // not fit fails the answer instead of being dropped. In "a///////" the seven slashes separate
  // eight fields, of which only the first is filled.
  const struct {
    const char* name;
    std::string text;  // the tool's text
    std::string want;  // "tag/device/…/source" per point, or the start of the failure
  } rows[] = {
      {"object form", std::string(R"({"tags":[)") + kPoint + "]}",
       "T1/D/modbus_tcp/40001/温度/float/℃/device"},
      {"other keys ignored",
       R"({"x":1,"tags":[{"tag":"a","device":"","protocol":"","address":"","desc":"","data_type":"","unit":"","source":"","extra":[1]}]})",
       "a///////"},
      {"array form", R"({"tags":[["a","b","c","d","e","f","g","h"]]})", "a/b/c/d/e/f/g/h"},
      {"no points", R"({"tags":[]})", ""},
      {"seven keys",
       R"({"tags":[{"tag":"a","device":"","protocol":"","address":"","desc":"","data_type":"","unit":""}]})",
       "协议解析失败：解析驱动插件返回 JSON 失败："},
      {"a repeated key",
       R"({"tags":[{"tag":"a","tag":"b","device":"","protocol":"","address":"","desc":"","data_type":"","unit":"","source":""}]})",
       "协议解析失败：解析驱动插件返回 JSON 失败："},
      {"seven strings", R"({"tags":[["a","b","c","d","e","f","g"]]})",
       "协议解析失败：解析驱动插件返回 JSON 失败："},
      {"nine strings", R"({"tags":[["a","b","c","d","e","f","g","h","i"]]})",
       "协议解析失败：解析驱动插件返回 JSON 失败："},
      {"a value that is no text",
       R"({"tags":[["a","b","c","d","e","f","g",1]]})", "协议解析失败：解析驱动插件返回 JSON 失败："},
      {"no tags", R"({"points":[]})", "协议解析失败：解析驱动插件返回 JSON 失败："},
      {"answer not an object", R"([[]])", "协议解析失败：解析驱动插件返回 JSON 失败："},
      {"not JSON", "oops", "协议解析失败：解析驱动插件返回 JSON 失败："},
  };
  for (const auto& row : rows) {
    const auto got = decode_browse_reply(tool_text(row.text));
    if (!got) {
      // Only the start of a failure is compared, since the rest is the parser's own wording. Every
      // text starts with the empty string, so the second condition is needed: without it the row
      // "no points", which expects success with an empty list, would also pass on a failure.
      EXPECT_TRUE(got.error().text().starts_with(row.want) && !row.want.empty())
          << row.name << ": " << got.error().text();
      continue;
    }
    std::string out;
    // Each point is written in the order of the array form, with ";" between points, so a swapped
    // field shows in the text.
    for (const auto& p : *got)
      out += fmt::format("{}{}/{}/{}/{}/{}/{}/{}/{}", out.empty() ? "" : ";", p.tag, p.device,
                         p.protocol, p.address, p.desc, p.data_type, p.unit, p.source);
    EXPECT_EQ(out, row.want) << row.name;
  }
}

TEST(BrowseReply, TheResultsOwnFailureComesFirst) {
  // The text here is not JSON. The flag has to be heeded before the text is decoded, or the
  // plugin's message would be lost behind a protocol failure.
  const auto got = decode_browse_reply(parsed(R"({"isError":true,"content":[{"text":"忙"}]})"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "通讯断开或超时：忙");
}

}  // namespace
