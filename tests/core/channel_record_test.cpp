/*
 * Fixes the serialised form of a channel, both the exact JSON written and the exact message for
 * each refused input. The same input goes through a reader that works on text and one that works
 * on an already parsed value, and both outcomes are folded into one string for comparison. A
 * further test covers the buffered reader, whose messages and positions differ from the other two.
 * The last tests go the opposite way, from a channel built in code to its written forms and back.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/channel/config.hpp"
#include "core/json/value.hpp"
#include "core/record/record.hpp"
#include "record_fixtures.hpp"

namespace {

namespace json = quarn_core::json;
namespace record = quarn_core::record;
using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;
using quarn_core::tag_table::CollectPolicy;

// "ok" and the compact text, or "S: "/"D: " (syntax or data) and the message.
template <class T>
std::string outcome(const record::DecodeResult<T>& r) {
  // Writing the decoded channel out again lets one string comparison cover every field that is
  // written, defaults included.
  if (r) return "ok " + record::to_compact(*r);
  return std::string(r.error().is_syntax() ? "S: " : "D: ") + r.error().text();
}

std::string from_text(std::string_view in) { return outcome(record::from_text<ChannelConfig>(in)); }

// Parses first and decodes second. A JSON fault gets its own prefix so that it cannot pass for a
// refusal by the record reader.
std::string from_value(std::string_view in) {
  auto v = json::parse(in);
  if (!v) return "parse failed: " + v.error().text();
  return outcome(record::from_value<ChannelConfig>(std::move(*v)));
}

// The channel that results when only the id is given. Keys stand in declaration order, and
// plugin_id and collect_mode_override are absent because they hold no value.
const std::string kBare = R"(ok {"id":"c1","name":"","kind":"sim","protocol":"","enabled":true,)"
                          R"("default_poll_ms":2000,"timeout_ms":2500,"params":{}})";

// One input with what both readers make of it. The two may disagree: a repeated id is refused in
// text, but a parsed value has already dropped the repeat and decodes normally.
struct Row {
  std::string in;
  std::string text;   // outcome of the text reader
  std::string value;  // outcome of the value reader; empty: same message without position
};

// Columns count from 1 and mark where the text reader stopped. In the row with two id keys the
// second key ends at column 15, so the duplicate is reported before its value is read. The array
// form takes its ten values in the order id, name, kind, plugin_id, protocol, enabled,
// default_poll_ms, timeout_ms, collect_mode_override, params.
TEST(ChannelRecord, ReadsAndWritesCompact) {
  // The accepted words are listed in a fixed order inside the message, so adding or reordering a
  // kind or a policy changes these strings too.
  const std::string kinds = "expected one of `sim`, `ulto`, `plugin_driver`";
  const std::string policies = "expected one of `auto`, `proactive`, `reactive`, `on_demand`";
  const Row rows[] = {
      {R"({"id":"c1"})", kBare, kBare},
      {R"(["c1"])", kBare, kBare},
      {"{}", "D: missing field `id` at line 1 column 2", "D: missing field `id`"},
      {"[]",
       "D: invalid length 0, expected struct ChannelConfig with 10 elements at line 1 column 2",
       "D: invalid length 0, expected struct ChannelConfig with 10 elements"},
      {"5", "D: invalid type: integer `5`, expected struct ChannelConfig at line 1 column 1",
       "D: invalid type: integer `5`, expected struct ChannelConfig"},
      // A declared key once; an unknown key any number of times, case included.
      {R"({"id":"c1","id":"c1"})", "D: duplicate field `id` at line 1 column 15",
       kBare},  // a parsed value holds one of them
      {R"({"x":1,"id":"c1","x":[2],"ID":"c9"})", kBare, kBare},
      // Words: exact, or the one-key object with null under it.
      {R"({"id":"c1","kind":{"plugin_driver":null}})",
       R"(ok {"id":"c1","name":"","kind":"plugin_driver","protocol":"","enabled":true,)"
       R"("default_poll_ms":2000,"timeout_ms":2500,"params":{}})",
       ""},
      {R"({"id":"c1","kind":"Sim"})", "D: unknown variant `Sim`, " + kinds + " at line 1 column 23",
       "D: unknown variant `Sim`, " + kinds},
      {R"({"id":"c1","kind":null})", "S: expected value at line 1 column 19",
       "D: invalid type: null, expected string or map"},
      {R"({"id":"c1","collect_mode_override":"Auto"})",
       "D: unknown variant `Auto`, " + policies + " at line 1 column 41",
       "D: unknown variant `Auto`, " + policies},
      // The two optional keys: null is no value and is left out; "" is kept.
      {R"({"id":"c1","plugin_id":null,"collect_mode_override":null})", kBare, kBare},
      {R"({"id":"c1","plugin_id":""})",
       R"(ok {"id":"c1","name":"","kind":"sim","plugin_id":"","protocol":"","enabled":true,)"
       R"("default_poll_ms":2000,"timeout_ms":2500,"params":{}})",
       ""},
      {R"({"params":{},"collect_mode_override":"proactive","plugin_id":"modbus","id":"c1"})",
       R"(ok {"id":"c1","name":"","kind":"sim","plugin_id":"modbus","protocol":"","enabled":true,)"
       R"("default_poll_ms":2000,"timeout_ms":2500,"collect_mode_override":"proactive","params":{}})",
       ""},
      // Null selects no default; only `params` keeps it.
      {R"({"id":"c1","name":null})", "D: invalid type: null, expected a string at line 1 column 22",
       "D: invalid type: null, expected a string"},
      {R"({"id":"c1","enabled":null})",
       "D: invalid type: null, expected a boolean at line 1 column 25",
       "D: invalid type: null, expected a boolean"},
      {R"({"id":"c1","params":null})",
       R"(ok {"id":"c1","name":"","kind":"sim","protocol":"","enabled":true,)"
       R"("default_poll_ms":2000,"timeout_ms":2500,"params":null})",
       ""},
      // Periods: any u64, ranges are normalisation's.
      {R"({"id":"c1","default_poll_ms":1500.0})",
       "D: invalid type: floating point `1500.0`, expected u64 at line 1 column 35",
       "D: invalid type: floating point `1500.0`, expected u64"},
      {R"({"id":"c1","default_poll_ms":-1})",
       "D: invalid value: integer `-1`, expected u64 at line 1 column 31",
       "D: invalid value: integer `-1`, expected u64"},
      {R"({"id":"c1","default_poll_ms":0,"timeout_ms":18446744073709551615})",
       R"(ok {"id":"c1","name":"","kind":"sim","protocol":"","enabled":true,)"
       R"("default_poll_ms":0,"timeout_ms":18446744073709551615,"params":{}})",
       ""},
      // `params` is any value, its objects sorted, the last repeat kept.
      {R"({"id":"c1","params":{"z":1,"m":{"y":true,"b":null},"a":[3,{"k":2,"c":1}]}})",
       R"(ok {"id":"c1","name":"","kind":"sim","protocol":"","enabled":true,)"
       R"("default_poll_ms":2000,"timeout_ms":2500,)"
       R"("params":{"a":[3,{"c":1,"k":2}],"m":{"b":null,"y":true},"z":1}})",
       ""},
      {R"({"id":"c1","params":{"u":"old","u":"new"}})",
       R"(ok {"id":"c1","name":"","kind":"sim","protocol":"","enabled":true,)"
       R"("default_poll_ms":2000,"timeout_ms":2500,"params":{"u":"new"}})",
       ""},
      {R"({"id":"c1","params":"raw"})",
       R"(ok {"id":"c1","name":"","kind":"sim","protocol":"","enabled":true,)"
       R"("default_poll_ms":2000,"timeout_ms":2500,"params":"raw"})",
       ""},
      // Array form: defaults from the end; past ten values the text fails.
      {R"(["c1","网关","ulto",null,"ulto",false,1000,3000,"reactive",{"base_url":"x"}])",
       R"(ok {"id":"c1","name":"网关","kind":"ulto","protocol":"ulto","enabled":false,)"
       R"("default_poll_ms":1000,"timeout_ms":3000,"collect_mode_override":"reactive",)"
       R"("params":{"base_url":"x"}})",
       ""},
      {R"(["c1","n","sim",null,"p",true,1,2,null,{},0])",
       "S: trailing characters at line 1 column 43",
       "D: invalid length 11, expected fewer elements in array"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(from_text(r.in), r.text) << r.in;
    std::string want = r.value;
    if (want.empty()) {
      want = r.text;
      if (const auto at = want.find(" at line "); at != std::string::npos) want.resize(at);
    }
    EXPECT_EQ(from_value(r.in), want) << r.in;
  }
}

// Inside plans the channel comes through the buffered reader: the empty object
// under a word is a word too, extra array values are counted, and every
// failure sits where the buffered value ends.
TEST(ChannelRecord, BufferedForm) {
  using record_fixtures::content_outcome;
  EXPECT_EQ(content_outcome<ChannelConfig>(R"({"id":"c1","kind":{"plugin_driver":{}}})"),
            R"(ok {"id":"c1","name":"","kind":"plugin_driver","protocol":"","enabled":true,)"
            R"("default_poll_ms":2000,"timeout_ms":2500,"params":{}})");
  // The text reader stops at the eleventh value, column 43, with a syntax error; here the whole
  // array is read before it is counted, so the position is the closing bracket at column 44 and
  // the error is one of data.
  EXPECT_EQ(content_outcome<ChannelConfig>(R"(["c1","n","sim",null,"p",true,1,2,null,{},0])"),
            "D: invalid length 11, expected 10 elements in sequence at line 1 column 44");
  // The position is the closing brace at column 21, not the end of the repeated key at column 15
  // as in the text reader.
  EXPECT_EQ(content_outcome<ChannelConfig>(R"({"id":"c1","id":"c2"})"),
            "D: duplicate field `id` at line 1 column 21");
  // A refusal from this reader also names the field it arose in, here with the prefix "kind: ".
  EXPECT_EQ(content_outcome<ChannelConfig>(R"({"id":"c1","kind":5})"),
            "D: kind: invalid type: integer `5`, expected string or map at line 1 column 20");
}

// Each of the ten fields differs from its default, so a field that is lost in writing or reading
// shows up in the comparisons.
ChannelConfig full_channel() {
  ChannelConfig c;
  c.id = "plc-1";
  c.name = "一号线 PLC";
  c.kind = ChannelKind::plugin_driver;
  c.plugin_id = "modbus";
  c.protocol = "modbus_tcp";
  c.enabled = false;
  c.default_poll_ms = 750;
  c.timeout_ms = 1200;
  c.collect_mode_override = CollectPolicy::on_demand;
  // The keys are given out of order to show that they come out sorted as host, port, unit. The
  // null under unit must survive, because only the two optional fields of the channel itself are
  // left out when they have no value.
  c.params = json::Object{{"port", 502}, {"host", "127.0.0.1"}, {"unit", json::Value()}};
  return c;
}

// The value form sorts the keys like every value; the same omissions hold.
TEST(ChannelRecord, ValueFormListsKeysAlphabetically) {
  // Here the channel's own keys are sorted as well, so collect_mode_override comes first, whereas
  // the direct compact form begins with id.
  EXPECT_EQ(json::to_compact(record::to_value(full_channel())),
            R"({"collect_mode_override":"on_demand","default_poll_ms":750,"enabled":false,)"
            R"("id":"plc-1","kind":"plugin_driver","name":"一号线 PLC",)"
            R"("params":{"host":"127.0.0.1","port":502,"unit":null},"plugin_id":"modbus",)"
            R"("protocol":"modbus_tcp","timeout_ms":1200})");
  ChannelConfig bare;
  bare.id = "c1";
  EXPECT_EQ(json::to_compact(record::to_value(bare)),
            R"({"default_poll_ms":2000,"enabled":true,"id":"c1","kind":"sim","name":"",)"
            R"("params":{},"protocol":"","timeout_ms":2500})");
}

// Every written form reads back as the same channel.
TEST(ChannelRecord, WrittenFormsReadBack) {
  // Null params must come back as null and not as the default empty object. Dropping the plugin id
  // leaves a driver channel that normalising would refuse; reading a record does not apply that
  // rule, so the round trip still has to succeed.
  ChannelConfig with_null = full_channel();
  with_null.params = json::Value();
  with_null.plugin_id.reset();
  ChannelConfig bare;
  bare.id = "c1";
  for (const ChannelConfig& c : {full_channel(), with_null, bare}) {
    // The result of the read is compared with the channel itself, so a refused read fails the
    // check just like a changed field.
    EXPECT_EQ(record::from_text<ChannelConfig>(record::to_pretty(c)), c);
    EXPECT_EQ(record::from_text<ChannelConfig>(record::to_compact(c)), c);
    EXPECT_EQ(record::from_value<ChannelConfig>(record::to_value(c)), c);
  }
}

}  // namespace
