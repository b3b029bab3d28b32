// Driver declarations in manifests: which shapes read, which are refused with
// which reader message, and what the protocol description keeps.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "plugins/manifest/parse.hpp"

namespace {

namespace json = quarn_core::json;
using quarn_core::channel::ParamKind;
using quarn_core::tag_table::DataType;
using quarn_plugins::manifest::DriverSpec;
using quarn_plugins::manifest::Manifest;
using quarn_plugins::manifest::parse_manifest;

// Leaves the JSON object open on purpose: whoever uses it adds further keys and the closing brace.
const std::string kHead = R"({"id":"demo","name":"Demo","description":"d","version":"1.0.0")";

// Takes `provides` as finished JSON and closes the manifest object that `kHead` opened.
std::string with_provides(const std::string& provides) {
  return kHead + R"(,"provides":)" + provides + "}";
}

// A driver whose protocol description holds `meta` (starting with a comma)
// after its two required keys, and `driver` after the driver's tools.
std::string with_driver(const std::string& meta, const std::string& driver = "") {
  // `driver` must start with a comma as well. The three braces at the end close the description,
  // the driver and `provides`; `with_provides` adds the last one for the manifest.
  return with_provides(R"({"driver":{"protocol":"modbus","probe":"probe","read":"read")" + driver +
                       R"(,"protocol_meta":{"protocol":"modbus","display_name":"Modbus")" + meta +
                       "}}}");
}

// Makes a `meta` argument for `with_driver`: one connection parameter with its two required keys,
// then `extra`, which starts with a comma when it is not empty.
std::string param(const std::string& extra) {
  return R"(,"conn_params":[{"key":"host","label":"主机")" + extra + "}]";
}
// The same for an address rule with a single area; `extra` lands inside the area, not in the rule
// around it.
std::string area(const std::string& extra) {
  return R"(,"address_rule":{"areas":[{"code":"M","label":"位")" + extra + "}]}";
}

// "ok", or the reader's message without the lead-in and the place.
std::string reader_outcome(const std::string& text) {
  auto m = parse_manifest(text);
  if (m) return "ok";
  std::string message = m.error().message();
  // Unknown fields have a lead-in of their own, so both are tried and whichever stands at the
  // front is cut off.
  for (const std::string lead :
       {"说明书格式不对：", "说明书有不认识的字段（多写或写错都不装，免得以为生效了）："}) {
    if (message.starts_with(lead)) message.erase(0, lead.size());
  }
  // Searches from the end because the place comes last, while the message before it may quote text
  // from the manifest. If no place is found, the check fails and `substr` with `npos` returns the
  // whole message.
  const std::size_t at = message.rfind(" at line ");
  EXPECT_NE(at, std::string::npos) << message;
  return message.substr(0, at);
}

// For texts that are expected to hold a driver. If one does not, the failure is recorded and an
// empty spec returned, so the calling test goes on without reading an empty optional.
DriverSpec driver_of(const std::string& text) {
  auto m = parse_manifest(text);
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  if (!m || !m->provides.driver) {
    ADD_FAILURE() << "no driver in " << text;
    return {};
  }
  return *m->provides.driver;
}

TEST(DriverDecl, ShapesThatReadAndThoseRefused) {
  // The keys a driver object may have. Any other key there is refused, as the row with `write`
  // shows, whereas the protocol description skips keys it does not know, as the row with `vendor`
  // shows.
  const std::string five = "one of `protocol`, `probe`, `read`, `browse`, `protocol_meta`";
  struct Row {
    const char* name;
    std::string text;
    std::string outcome;
  };
  // Null reads as absent for `driver`, `browse`, `address_rule` and `default`, but `description`
  // refuses it. Objects may also be written as arrays in field order:
  // `["m","p","r",null,["m","M"]]` leaves `browse` null and stops the description after its
  // display name, while `["m"]` is one element too short. The number rows sit on the type limits:
  // 255 fits u8 and 256 does not, 4294967295 fits u32 and 4294967296 does not, and
  // 9223372036854775808 is one more than i64 can hold.
  const std::vector<Row> rows = {
      {"null driver", with_provides(R"({"driver":null})"), "ok"},
      {"null browse", with_driver("", R"(,"browse":null)"), "ok"},
      {"without description",
       with_provides(R"({"driver":{"protocol":"m","probe":"p","read":"r"}})"),
       "missing field `protocol_meta`"},
      {"a write tool", with_driver("", R"(,"write":"write")"),
       "unknown field `write`, expected " + five},
      {"array form", with_provides(R"({"driver":["m","p","r",null,["m","M"]]})"), "ok"},
      {"array form without display name", with_provides(R"({"driver":["m","p","r",null,["m"]]})"),
       "invalid length 1, expected struct ProtocolMeta with 7 elements"},
      {"no display name",
       with_provides(R"({"driver":{"protocol":"m","probe":"p","read":"r",)"
                     R"("protocol_meta":{"protocol":"m"}}})"),
       "missing field `display_name`"},
      {"null description", with_driver(R"(,"description":null)"),
       "invalid type: null, expected a string"},
      {"null address rule", with_driver(R"(,"address_rule":null)"), "ok"},
      {"unknown key holding an object", with_driver(R"(,"vendor":{"a":[1,{"b":null}]})"), "ok"},
      {"parameter without label", with_driver(R"(,"conn_params":[{"key":"host"}])"),
       "missing field `label`"},
      {"float parameter", with_driver(param(R"(,"type":"float")")),
       "unknown variant `float`, expected one of `string`, `int`, `bool`, `enum`"},
      // A word given as another kind of value is malformed where it stands.
      {"parameter kind as a number", with_driver(param(R"(,"type":5)")), "expected value"},
      {"fractional minimum", with_driver(param(R"(,"min":1.5)")),
       "invalid type: floating point `1.5`, expected i64"},
      {"negative minimum", with_driver(param(R"(,"min":-5)")), "ok"},
      {"maximum past i64", with_driver(param(R"(,"max":9223372036854775808)")),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"null default", with_driver(param(R"(,"default":null)")), "ok"},
      {"double data type", with_driver(R"(,"data_types":["int","double"])"),
       "unknown variant `double`, expected one of `float`, `int`, `bool`, `string`"},
      {"area without code", with_driver(R"(,"address_rule":{"areas":[{"label":"x"}]})"),
       "missing field `code`"},
      {"negative offset", with_driver(area(R"(,"max_offset":-1)")),
       "invalid value: integer `-1`, expected u64"},
      {"largest bit", with_driver(area(R"(,"max_bit":255)")), "ok"},
      {"bit past u8", with_driver(area(R"(,"max_bit":256)")),
       "invalid value: integer `256`, expected u8"},
      {"label twice in an area", with_driver(area(R"(,"label":"again")")),
       "duplicate field `label`"},
      {"steps at the u32 ends",
       with_driver(R"(,"address_rule":{"step_by_type":{"bool":0,"int":4294967295}})"), "ok"},
      {"step past u32", with_driver(R"(,"address_rule":{"step_by_type":{"int":4294967296}})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative step", with_driver(R"(,"address_rule":{"step_by_type":{"int":-1}})"),
       "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& row : rows) EXPECT_EQ(reader_outcome(row.text), row.outcome) << row.name;
}

TEST(DriverDecl, WhatTheDescriptionKeeps) {
  // A manifest without `provides` is accepted and simply has no driver.
  EXPECT_FALSE(parse_manifest(kHead + "}")->provides.driver);

  // The baseline with only the required keys. Later checks compare whole specs with it, so
  // anything a skipped or null key left behind would show up as a difference.
  const DriverSpec bare = driver_of(with_driver(""));
  EXPECT_FALSE(bare.browse);
  EXPECT_EQ(bare.protocol_meta.description, "");
  EXPECT_TRUE(bare.protocol_meta.conn_params.empty());
  EXPECT_TRUE(bare.protocol_meta.data_types.empty());
  EXPECT_FALSE(bare.protocol_meta.address_rule);
  EXPECT_FALSE(bare.protocol_meta.supports_browse);
  // Skipped keys leave nothing behind, however deep they go.
  EXPECT_EQ(driver_of(with_driver(R"(,"vendor":{"a":[1,{"b":null}]},"extra":[[[]]])")), bare);
  EXPECT_EQ(driver_of(with_driver("", R"(,"browse":null)")), bare);
  EXPECT_EQ(driver_of(with_driver("", R"(,"browse":"list")")).browse, "list");

  // Without `type` the parameter is a string, and a `min` is still kept on it. The default may be
  // any JSON value, here an object, and is stored unchanged.
  const auto p = driver_of(with_driver(param(R"(,"min":-5,"default":{"port":502},"values":["a"])")))
                     .protocol_meta.conn_params.at(0);
  EXPECT_EQ(p.type, ParamKind::string);
  EXPECT_EQ(p.min, -5);
  EXPECT_EQ(p.default_value, json::Value(json::Object{{"port", json::Value(502)}}));
  // A null default is stored as no default, not as a JSON null.
  EXPECT_EQ(driver_of(with_driver(param(R"(,"default":null)")))
                .protocol_meta.conn_params.at(0)
                .default_value,
            std::nullopt);

  // Repeats are treated differently by place: the list of data types keeps both `int` entries,
  // while in `step_by_type` the later value wins, so `int` ends as 2 and not 1. Neither is
  // refused, unlike the repeated `label` in the rows above.
  const auto meta =
      driver_of(with_driver(R"(,"data_types":["int","int"],"address_rule":{"step_by_type":)"
                            R"({"int":1,"bool":0,"int":2,"float":4294967295}})"))
          .protocol_meta;
  EXPECT_EQ(meta.data_types, (std::vector<DataType>{DataType::int_, DataType::int_}));
  // Being a map, this compares without regard to the order of keys in the manifest; it also shows
  // that a step of 0 and the largest u32 are kept as given.
  const std::map<std::string, std::uint32_t> steps{{"bool", 0}, {"float", 4294967295u}, {"int", 2}};
  EXPECT_EQ(meta.address_rule->step_by_type, steps);
  // The largest u8 has to come back as 255, not merely be accepted.
  EXPECT_EQ(driver_of(with_driver(area(R"(,"max_bit":255)")))
                .protocol_meta.address_rule->areas.at(0)
                .max_bit,
            std::uint8_t{255});
}

// A plugin may carry an enormous unused value; skipping it must not recurse.
TEST(DriverDecl, DeepUnknownValueIsSkippedWithoutRecursion) {
  // 1 << 20 is 1,048,576 levels of nesting. A reader that made one call per level would need as
  // many stack frames and could overflow the stack.
  constexpr std::size_t kDepth = 1 << 20;  // 2 MiB of brackets
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  // Equality with the bare driver shows that the value was passed over whole and that reading went
  // on correctly after its last bracket.
  EXPECT_EQ(driver_of(with_driver(R"(,"vendor":)" + deep)), driver_of(with_driver("")));
}

}  // namespace
