/*
 * Pins the text form of the collection settings in both directions. Reading is checked by a table
 * that flattens each result, either the settings written back or the error with its class, path
 * and position, into one line. Writing is checked against the exact pretty text, which is then
 * read back and compared with the original value. No normalisation runs here, so values outside
 * the working ranges pass through unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "collect/realtime/collect_config.hpp"
#include "core/record/record.hpp"

namespace {

namespace json = quarn_core::json;
namespace record = quarn_core::record;
using quarn_collect::realtime::CollectConfig;
using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;
using quarn_core::channel::DatasourceMode;

// "ok" and the compact text, or the class ("S" syntax, "D" data), the path of
// the failing value and the message.
std::string from_text(std::string_view in) {
  // The result is written again at once, so a success row checks reading together with the compact
  // written form.
  auto r = record::from_text<CollectConfig>(in);
  if (r) return "ok " + record::to_compact(*r);
  // The path is empty when the fault concerns the text as a whole, such as trailing characters or
  // a bare string in place of the settings; the prefix is then left out.
  const std::string path = record::path_text(r.error().path());
  return std::string(r.error().is_syntax() ? "S: " : "D: ") + (path.empty() ? "" : path + ": ") +
         r.error().text();
}

// Has no channels key because an empty list isn't written; an explicit empty list in the input
// therefore gives this same text.
const std::string kDefaults = R"(ok {"mode":"sim","ulto_url":"","poll_interval_ms":2000})";

// An array is read by position in declared key order: one element sets only the mode, and a fifth
// is an error at its own column, 16. Keys are matched exactly, so "Mode" is skipped as unknown. A
// period of 0 is kept, since the bounds belong to normalisation. Columns count from one: for the
// value "Ulto" after the mode key, 14 is the closing quote.
TEST(CollectConfigRecord, EveryKeyDefaultedUnknownKeysSkipped) {
  const struct {
    std::string in, want;
  } rows[] = {
      {"{}", kDefaults},
      {"[]", kDefaults},
      {" {\"extra\":{\"deep\":[1,[2]]},\"Mode\":\"x\"} ", kDefaults},
      {R"(["ulto"])", R"(ok {"mode":"ulto","ulto_url":"","poll_interval_ms":2000})"},
      {R"(["ulto","http://127.0.0.1:9",500,[["gw"]]])",
       R"(ok {"mode":"ulto","ulto_url":"http://127.0.0.1:9","poll_interval_ms":500,)"
       R"("channels":[{"id":"gw","name":"","kind":"sim","protocol":"","enabled":true,)"
       R"("default_poll_ms":2000,"timeout_ms":2500,"params":{}}]})"},
      {R"(["sim","",1,[],0])", "S: trailing characters at line 1 column 16"},
      {R"({"channels":[]})", kDefaults},
      // Words are exact: the two-word list is joined by "or".
      {R"({"mode":"Ulto"})",
       "D: mode: unknown variant `Ulto`, expected `sim` or `ulto` at line 1 column 14"},
      {R"({"mode":{"ulto":null}})", R"(ok {"mode":"ulto","ulto_url":"","poll_interval_ms":2000})"},
      {R"({"mode":"sim","mode":"sim"})", "D: duplicate field `mode` at line 1 column 20"},
      {R"({"ulto_url":null})",
       "D: ulto_url: invalid type: null, expected a string at line 1 column 16"},
      {R"({"poll_interval_ms":-1})",
       "D: poll_interval_ms: invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {R"({"poll_interval_ms":0})", R"(ok {"mode":"sim","ulto_url":"","poll_interval_ms":0})"},
      {R"({"channels":{"id":"c1"}})",
       "D: channels: invalid type: map, expected a sequence at line 1 column 12"},
      {R"("sim")",
       R"(D: invalid type: string "sim", expected struct CollectConfig at line 1 column 5)"},
      // The first failing channel fails the whole record, positioned in it.
      {"{\"channels\":[\n  {\"id\":\"a\"},\n  {\"id\":\"b\",\"kind\":\"Sim\"}\n]}",
       "D: channels[1].kind: unknown variant `Sim`, expected one of `sim`, `ulto`, `plugin_driver` "
       "at line 3 column 24"},
      {R"({"channels":[{"id":"a"},{}]})", "D: channels[1]: missing field `id` at line 1 column 26"},
  };
  for (const auto& r : rows) EXPECT_EQ(from_text(r.in), r.want) << r.in;
}

// The settings file: pretty, keys in declared order, `channels` only when
// there are channels, each channel in its own written form.
TEST(CollectConfigRecord, WrittenPretty) {
  // Untouched settings must produce the same defaults that reading an empty object gives.
  CollectConfig cfg;
  EXPECT_EQ(record::to_pretty(cfg),
            "{\n  \"mode\": \"sim\",\n  \"ulto_url\": \"\",\n  \"poll_interval_ms\": 2000\n}");

  cfg.mode = DatasourceMode::ulto;
  cfg.ulto_url = "http://127.0.0.1:8080";
  cfg.poll_interval_ms = 1000;
  ChannelConfig gw;
  gw.id = "gw1";
  gw.name = "网关";
  gw.kind = ChannelKind::ulto;
  gw.protocol = "ulto";
  gw.default_poll_ms = 1000;
  gw.params = json::Object{{"base_url", "http://127.0.0.1:8080"}};
  // Covers what the gateway channel lacks: the plugin id and the mode override, whose keys are
  // absent from the gateway's text. Its empty name and protocol are written all the same, as is
  // its empty params object.
  ChannelConfig drv;
  drv.id = "drv";
  drv.kind = ChannelKind::plugin_driver;
  drv.plugin_id = "modbus";
  drv.enabled = false;
  drv.collect_mode_override = quarn_core::tag_table::CollectPolicy::proactive;
  cfg.channels = {gw, drv};
  const std::string text = record::to_pretty(cfg);
  EXPECT_EQ(text,
            R"({
  "mode": "ulto",
  "ulto_url": "http://127.0.0.1:8080",
  "poll_interval_ms": 1000,
  "channels": [
    {
      "id": "gw1",
      "name": "网关",
      "kind": "ulto",
      "protocol": "ulto",
      "enabled": true,
      "default_poll_ms": 1000,
      "timeout_ms": 2500,
      "params": {
        "base_url": "http://127.0.0.1:8080"
      }
    },
    {
      "id": "drv",
      "name": "",
      "kind": "plugin_driver",
      "plugin_id": "modbus",
      "protocol": "",
      "enabled": false,
      "default_poll_ms": 2000,
      "timeout_ms": 2500,
      "collect_mode_override": "proactive",
      "params": {}
    }
  ]
})");
  // Keys left out of the text must come back as their unset values, otherwise the gateway channel
  // would no longer compare equal.
  EXPECT_EQ(record::from_text<CollectConfig>(text), cfg);
}

}  // namespace
