// The operations on the collection settings: normalisation, the legacy sync,
// the channels in force and the default channel.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "collect/realtime/collect_config.hpp"
#include "collect/realtime/collect_mode.hpp"
#include "core/record/record.hpp"

namespace {

namespace record = quarn_core::record;
using quarn_collect::realtime::CollectConfig;
using quarn_collect::realtime::CollectMode;
using quarn_collect::realtime::debug_name;

// Reads settings as given, with no normalisation. A text that can't be read fails the test but
// doesn't stop it: the caller goes on with default settings, so a second mismatch after a decode
// failure is only its echo.
CollectConfig decode(std::string_view text) {
  auto r = record::from_text<CollectConfig>(text);
  EXPECT_TRUE(r) << text << ": " << r.error().text();
  return r ? *r : CollectConfig{};
}

// The compact text of the normalised settings, or the error's text.
std::string normalized(std::string_view text) {
  // Success and failure end in one string, so a single table column can hold either. The two can't
  // be mixed up, since written settings start with a brace and the expected errors with words.
  auto r = decode(text).normalized();
  return r ? record::to_compact(*r) : r.error().text();
}

// Builds the expected text of settings without channels; the doubled braces are fmt's escape for
// single ones. The arguments go in unescaped, so they must hold no quotes or backslashes.
std::string legacy(std::string_view mode, std::string_view url, int poll) {
  return fmt::format(R"({{"mode":"{}","ulto_url":"{}","poll_interval_ms":{}}})", mode, url, poll);
}

// The period rows sit on both sides of each bound: 499 rises to 500 and 60001 falls to 60000,
// while an absent period is 2000 rather than a bound. A blank address turns into an empty one
// instead of an error, and an address is checked even while the mode is sim.
TEST(CollectConfigNormalized, LegacyFields) {
  const struct {
    std::string in, want;
  } rows[] = {
      {"{}", legacy("sim", "", 2000)},
      {R"({"poll_interval_ms":0})", legacy("sim", "", 500)},
      {R"({"poll_interval_ms":499})", legacy("sim", "", 500)},
      {R"({"poll_interval_ms":500})", legacy("sim", "", 500)},
      {R"({"poll_interval_ms":60000})", legacy("sim", "", 60000)},
      {R"({"poll_interval_ms":60001})", legacy("sim", "", 60000)},
      {R"({"ulto_url":"  "})", legacy("sim", "", 2000)},
      {R"({"mode":"ulto","ulto_url":" 10.0.0.5:6700/ "})",
       legacy("ulto", "http://10.0.0.5:6700", 2000)},
      {"{\"ulto_url\":\"\\u3000HTTPS://GW.Example:443/\"}",
       legacy("sim", "https://gw.example", 2000)},
      {R"({"ulto_url":"ftp://x"})", "驱动配置无效：ULTO 地址必须为有效的 http/https 地址：ftp://x"},
      // Without channels the legacy fields stand as given.
      {R"({"mode":"ulto","ulto_url":"10.0.0.1","channels":[]})",
       legacy("ulto", "http://10.0.0.1", 2000)},
  };
  for (const auto& r : rows) EXPECT_EQ(normalized(r.in), r.want) << r.in;
}

// The expected texts are whole settings, so each row also pins the legacy fields derived from its
// channels. In the first row the period 5 rises to the channel minimum 100 and the timeout 99999
// falls to 30000; the blank name takes the trimmed id, the protocol takes the kind, and null
// params become an empty object.
TEST(CollectConfigNormalized, Channels) {
  // The escape takes exactly four hex digits, so the 48 after it stays plain text and the message
  // ends in the range 2 to 48.
  const std::string bad_id =
      "驱动配置无效：通道 ID「Pump」无效：需以小写字母开头，仅含小写字母/数字/下划线/短横线"
      "（2\u201348 字符）";
  // Shared by rows with two faults, where it shows which one is reported: a bad legacy address
  // comes before a bad channel id, and among channels the earlier one decides.
  const std::string bad_scheme = "驱动配置无效：ULTO 地址必须为有效的 http/https 地址：ftp://x";
  // Ids are compared after trimming, so " pump " and "pump" count as duplicates. In the last row
  // the repeated "aa" is reported although a malformed id follows, which means duplicates are
  // looked for while walking the channels, not in a later pass.
  const struct {
    std::string in, want;
  } rows[] = {
      // Each channel through its own rules; the legacy period follows the
      // simulator but within the legacy bounds (its 100 becomes 500).
      {R"({"channels":[{"id":" sim1 ","name":"  ","default_poll_ms":5,"timeout_ms":99999,"params":null}]})",
       R"({"mode":"sim","ulto_url":"","poll_interval_ms":500,"channels":[{"id":"sim1","name":"sim1",)"
       R"("kind":"sim","protocol":"sim","enabled":true,"default_poll_ms":100,"timeout_ms":30000,)"
       R"("params":{}}]})"},
      {R"({"channels":[{"id":" pump "},{"id":"pump"}]})", "驱动配置无效：通道 ID「pump」重复"},
      {R"({"channels":[{"id":"Pump"}]})", bad_id},
      {R"({"channels":[{"id":"plc","kind":"plugin_driver"}]})",
       "驱动配置无效：驱动插件通道「plc」缺少 plugin_id"},
      // The gateway address is written as base_url; the ulto_url key stays.
      {R"({"channels":[{"id":"gw","kind":"ulto","params":{"ulto_url":" 10.0.0.9:6700 "}}]})",
       R"({"mode":"ulto","ulto_url":"http://10.0.0.9:6700","poll_interval_ms":2000,"channels":[)"
       R"({"id":"gw","name":"gw","kind":"ulto","protocol":"ulto","enabled":true,"default_poll_ms":2000,)"
       R"("timeout_ms":2500,"params":{"base_url":"http://10.0.0.9:6700","ulto_url":" 10.0.0.9:6700 "}}]})"},
      {R"({"channels":[{"id":"gw","kind":"ulto","params":{"base_url":" HTTP://GW:80/ ","x":1}}]})",
       R"({"mode":"ulto","ulto_url":"http://gw","poll_interval_ms":2000,"channels":[)"
       R"({"id":"gw","name":"gw","kind":"ulto","protocol":"ulto","enabled":true,"default_poll_ms":2000,)"
       R"("timeout_ms":2500,"params":{"base_url":"http://gw","x":1}}]})"},
      {R"({"channels":[{"id":"gw","kind":"ulto","params":{"base_url":"ftp://x"}}]})", bad_scheme},
      // Only simulator and gateway channels have their address checked.
      {R"({"channels":[{"id":"s1","params":{"base_url":"ftp://x"}}]})",
       R"({"mode":"sim","ulto_url":"","poll_interval_ms":2000,"channels":[{"id":"s1","name":"s1",)"
       R"("kind":"sim","protocol":"sim","enabled":true,"default_poll_ms":2000,"timeout_ms":2500,)"
       R"("params":{"base_url":"ftp://x"}}]})"},
      // No address: params emptied, no base_url, the legacy address kept.
      {R"({"ulto_url":"10.0.0.1","channels":[{"id":"gw","kind":"ulto","default_poll_ms":3000,"params":[]}]})",
       R"({"mode":"ulto","ulto_url":"http://10.0.0.1","poll_interval_ms":3000,"channels":[)"
       R"({"id":"gw","name":"gw","kind":"ulto","protocol":"ulto","enabled":true,"default_poll_ms":3000,)"
       R"("timeout_ms":2500,"params":{}}]})"},
      // A base_url that is no text hides ulto_url: nothing to normalise.
      {R"({"channels":[{"id":"gw","kind":"ulto","params":{"base_url":5,"ulto_url":"ftp://x"}}]})",
       R"({"mode":"ulto","ulto_url":"","poll_interval_ms":2000,"channels":[)"
       R"({"id":"gw","name":"gw","kind":"ulto","protocol":"ulto","enabled":true,"default_poll_ms":2000,)"
       R"("timeout_ms":2500,"params":{"base_url":5,"ulto_url":"ftp://x"}}]})"},
      // The first fault met is the one reported.
      {R"({"ulto_url":"ftp://x","channels":[{"id":"Pump"}]})", bad_scheme},
      {R"({"channels":[{"id":"gw","kind":"ulto","params":{"base_url":"ftp://x"}},{"id":"Pump"}]})",
       bad_scheme},
      {R"({"channels":[{"id":"Pump"},{"id":"gw","kind":"ulto","params":{"base_url":"ftp://x"}}]})",
       bad_id},
      {R"({"channels":[{"id":"aa"},{"id":"aa"},{"id":"Pump"}]})",
       "驱动配置无效：通道 ID「aa」重复"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the input printed with
  // it identifies the row.
  for (const auto& r : rows) EXPECT_EQ(normalized(r.in), r.want) << r.in;
}

// Channels have to be normalised before the legacy fields are copied from them. The gateway's
// address is given with blanks and no scheme, yet the legacy address comes out in full normal
// form; the reverse order would leave the raw text there.
TEST(CollectConfigNormalized, SyncsLegacyFieldsFromTheNormalisedChannels) {
  auto r = decode(R"({"mode":"sim","ulto_url":"http://old","poll_interval_ms":1000,"channels":[
      {"id":"s1"},
      {"id":"gw","kind":"ulto","default_poll_ms":3000,"params":{"base_url":" 10.0.0.5:6700/ "}}]})")
               .normalized();
  // Stops here on failure, because the lines below dereference the result.
  ASSERT_TRUE(r) << r.error().text();
  // The gateway decides all three fields although the simulator s1 is listed first.
  EXPECT_EQ(r->mode, CollectMode::ulto);
  EXPECT_EQ(r->ulto_url, "http://10.0.0.5:6700");
  EXPECT_EQ(r->poll_interval_ms, 3000u);
}

// The legacy fields after the sync, on settings as decoded (not normalised).
TEST(CollectConfigSyncLegacyFields, FirstMatchingRuleWins) {
  // Left without its outer braces so that each row's channel list can be joined on. The starting
  // mode is ulto, so a row that ends in sim proves that the sync wrote the mode.
  const std::string base = R"("mode":"ulto","ulto_url":"http://old","poll_interval_ms":1000)";
  // In the first row the plugin channel's period wins over s1's 700: its 100 is raised to 500, and
  // the disabled gateway supplies no address. A gateway without an address leaves the old one in
  // place while its period still counts, 90000 cut to 60000. Among simulators the first enabled
  // one decides. With every channel disabled, or none at all, the fields stay as they were.
  const struct {
    std::string channels, want;
  } rows[] = {
      {R"([{"id":"s1","default_poll_ms":700},{"id":"p1","kind":"plugin_driver","default_poll_ms":100},
           {"id":"g1","kind":"ulto","enabled":false,"params":{"base_url":"http://gw"}}])",
       legacy("ulto", "http://old", 500)},
      {R"([{"id":"s1"},{"id":"g1","kind":"ulto","default_poll_ms":3000,"params":{"ulto_url":" http://gw "}}])",
       legacy("ulto", "http://gw", 3000)},
      {R"([{"id":"g1","kind":"ulto","default_poll_ms":90000}])",
       legacy("ulto", "http://old", 60000)},
      {R"([{"id":"s1","default_poll_ms":4000},{"id":"s2","default_poll_ms":5000}])",
       legacy("sim", "http://old", 4000)},
      {R"([{"id":"s1","enabled":false,"default_poll_ms":4000},{"id":"s2","default_poll_ms":5000}])",
       legacy("sim", "http://old", 5000)},
      {R"([{"id":"s1","enabled":false},{"id":"g1","kind":"ulto","enabled":false}])",
       legacy("ulto", "http://old", 1000)},
      {"[]", legacy("ulto", "http://old", 1000)},
  };
  for (const auto& r : rows) {
    CollectConfig cfg = decode("{" + base + R"(,"channels":)" + r.channels + "}");
    cfg.sync_legacy_fields();
    // Clearing the channels in a copy drops their key from the written text, which leaves just the
    // three legacy fields to compare with legacy().
    CollectConfig legacy_only = cfg;
    legacy_only.channels.clear();
    EXPECT_EQ(record::to_compact(legacy_only), r.want) << r.channels;
  }
}

// With no channels configured, one is made up from the legacy fields: the mode picks its id, name
// and kind, and the legacy period becomes its polling period. A gateway without an address still
// gets a base_url key, holding an empty text.
TEST(CollectConfigEffectiveChannels, ImplicitChannelFollowsTheLegacyFields) {
  const struct {
    std::string in, want;
  } rows[] = {
      {"{}",
       R"([{"id":"default_sim","name":"默认内置仿真","kind":"sim","protocol":"sim","enabled":true,)"
       R"("default_poll_ms":2000,"timeout_ms":2500,"params":{}}])"},
      {R"({"mode":"ulto","ulto_url":"  "})",
       R"([{"id":"default_ulto","name":"默认 ULTO 网关","kind":"ulto","protocol":"ulto","enabled":true,)"
       R"("default_poll_ms":2000,"timeout_ms":2500,"params":{"base_url":""}}])"},
      {R"({"mode":"ulto","ulto_url":"10.0.0.5:6700","poll_interval_ms":800})",
       R"([{"id":"default_ulto","name":"默认 ULTO 网关","kind":"ulto","protocol":"ulto","enabled":true,)"
       R"("default_poll_ms":800,"timeout_ms":2500,"params":{"base_url":"http://10.0.0.5:6700"}}])"},
      // A legacy address without the gateway mode serves no implicit gateway.
      {R"({"ulto_url":"10.0.0.5:6700","poll_interval_ms":800})",
       R"([{"id":"default_sim","name":"默认内置仿真","kind":"sim","protocol":"sim","enabled":true,)"
       R"("default_poll_ms":800,"timeout_ms":2500,"params":{}}])"},
  };
  for (const auto& r : rows) {
    auto cfg = decode(r.in).normalized();
    ASSERT_TRUE(cfg) << r.in;
    EXPECT_EQ(record::to_compact(cfg->effective_channels()), r.want) << r.in;
  }
}

// The list keeps disabled channels and the configured order; only the default depends on what is
// enabled. An enabled gateway or plugin channel is preferred to a simulator even when listed
// later, then comes the first enabled simulator. If all are disabled, the first channel is still
// returned, so there is a default in every row.
TEST(CollectConfigEffectiveChannels, ConfiguredChannelsAndTheDefaultOne) {
  const struct {
    std::string in, ids, default_id;
  } rows[] = {
      {"{}", "default_sim", "default_sim"},
      {R"({"mode":"ulto"})", "default_ulto", "default_ulto"},
      {R"({"channels":[{"id":"s1"},{"id":"g1","kind":"ulto"}]})", "s1,g1", "g1"},
      {R"({"channels":[{"id":"s1"},{"id":"p1","kind":"plugin_driver","plugin_id":"x","enabled":false}]})",
       "s1,p1", "s1"},
      {R"({"channels":[{"id":"s1","enabled":false},{"id":"s2"}]})", "s1,s2", "s2"},
      {R"({"channels":[{"id":"g1","kind":"ulto","enabled":false},{"id":"s1"},)"
       R"({"id":"p1","kind":"plugin_driver","plugin_id":"x"}]})",
       "g1,s1,p1", "p1"},
      {R"({"channels":[{"id":"s1","enabled":false},{"id":"g1","kind":"ulto","enabled":false}]})",
       "s1,g1", "s1"},
  };
  for (const auto& r : rows) {
    // Used as decoded, so neither the list nor the default relies on normalisation having run.
    const CollectConfig cfg = decode(r.in);
    std::string ids;
    // The parentheses matter: the separator is chosen first and then joined to the id, giving
    // "s1,g1" with no leading comma.
    for (const auto& c : cfg.effective_channels()) ids += (ids.empty() ? "" : ",") + c.id;
    EXPECT_EQ(ids, r.ids) << r.in;
    EXPECT_EQ(cfg.default_channel_id(), r.default_id) << r.in;
  }
}

// These names are capitalised, unlike the lower-case words of the record form, which refuses
// "Ulto" as a mode. A logged name therefore can't be pasted back into the settings.
TEST(CollectMode, LogNames) {
  EXPECT_EQ(debug_name(CollectMode::sim), "Sim");
  EXPECT_EQ(debug_name(CollectMode::ulto), "Ulto");
}

}  // namespace
