/*
 * Checks how a channel configuration is normalised and how its gateway URL is looked up. Each test
 * walks a table of inputs, builds a channel through one small helper and compares the result, or
 * the exact refusal text, with the row. The id is judged before anything else, and a failure there
 * hides later ones. The URL lookup runs on channels that were not normalised, so it must cope with
 * params that are not an object.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/channel/config.hpp"
#include "core/json/reader.hpp"
#include "core/text/white_space.hpp"
#include "support/text_cases.hpp"

namespace {

using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;
using quarn_core::json::Value;

using halvane_test::parsed;

// Compared as a whole, so the full-width punctuation and the en dash in the range must match the
// refusal byte for byte.
std::string id_message(std::string_view id) {
  return "通道 ID「" + std::string(id) +
         "」无效：需以小写字母开头，仅含小写字母/数字/下划线/短横线（2\u201348 字符）";
}

// Sets only id and kind; the other fields keep the defaults of the type, so each test states just
// what it changes.
ChannelConfig channel(std::string id, ChannelKind kind = ChannelKind::sim) {
  ChannelConfig c;
  c.id = std::move(id);
  c.kind = kind;
  return c;
}

TEST(NormalizeChannel, IdRule) {
  struct Row {
    std::string id;
    std::optional<std::string> stored;  // none: refused, showing the trimmed id
  };
  // One letter and 47 digits make exactly 48 characters, the longest id accepted; the row that
  // appends another digit has 49 and is refused.
  const std::string id48 = "a" + std::string(47, '0');
  const Row rows[] = {
      {" pump-01 ", "pump-01"},
      {"\u3000pump-01\t", "pump-01"},
      {"ab", "ab"},
      {id48, id48},
      {"a-_", "a-_"},
      {"z9", "z9"},
      {"Pump01", std::nullopt},
      {"pUMP", std::nullopt},  // every letter is lower case, not only the first
      {"1pump", std::nullopt},
      {"_pump", std::nullopt},
      {"p", std::nullopt},
      {" p ", std::nullopt},
      {id48 + "0", std::nullopt},
      {"泵站", std::nullopt},
      {"pump 01", std::nullopt},
      {"pump.01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    auto got = channel(r.id).normalized();
    if (r.stored) {
      ASSERT_TRUE(got.has_value()) << r.id << ": " << got.error().message();
      EXPECT_EQ(got->id, *r.stored);
    } else {
      ASSERT_FALSE(got.has_value()) << r.id;
      // The refusal quotes the trimmed id: " p " is reported as p, which is one character short of
      // the minimum.
      EXPECT_EQ(got.error().message(), id_message(quarn_core::text::trim(r.id))) << r.id;
    }
  }
}

// A blank name falls back to the trimmed id. A blank protocol becomes the word of the kind, sim or
// ulto, but stays empty for a plugin driver.
TEST(NormalizeChannel, NameProtocolAndPlugin) {
  struct Row {
    ChannelKind kind;
    std::string name, protocol;
    std::optional<std::string> plugin_id;
    std::string want_name, want_protocol;
  };
  const Row rows[] = {
      {ChannelKind::sim, "   ", "", std::nullopt, "line-1", "sim"},
      {ChannelKind::sim, " 一号线 ", " modbus ", std::nullopt, "一号线", "modbus"},
      {ChannelKind::ulto, "", "  ", std::nullopt, "line-1", "ulto"},
      {ChannelKind::plugin_driver, "", "", " s7 ", "line-1", ""},
      {ChannelKind::sim, "", "", "  ", "line-1", "sim"},  // plugin_id only matters for drivers
  };
  for (const auto& r : rows) {
    ChannelConfig c = channel(" line-1 ", r.kind);
    c.name = r.name;
    c.protocol = r.protocol;
    c.plugin_id = r.plugin_id;
    auto got = std::move(c).normalized();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->name, r.want_name);
    EXPECT_EQ(got->protocol, r.want_protocol);
    EXPECT_EQ(got->plugin_id, r.plugin_id);  // tested, never rewritten
  }

  // An absent plugin id and a blank one are refused alike; the blank holds an ideographic space,
  // so trimming must reach beyond ASCII.
  for (const std::optional<std::string>& plugin :
       {std::optional<std::string>{}, std::optional<std::string>{" \u3000"}}) {
    ChannelConfig c = channel("drv-1", ChannelKind::plugin_driver);
    c.plugin_id = plugin;
    auto got = c.normalized();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "驱动插件通道「drv-1」缺少 plugin_id");
  }
  // The id is checked first.
  auto bad = channel("Drv", ChannelKind::plugin_driver).normalized();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), id_message("Drv"));
}

TEST(NormalizeChannel, ClampsPeriodsAndForcesObjectParams) {
  struct Row {
    std::uint64_t poll, timeout, want_poll, want_timeout;
  };
  const Row rows[] = {
      {0, 0, 100, 500},         {999999, 45000, 60000, 30000},
      {100, 500, 100, 500},     {60000, 30000, 60000, 30000},
      {2000, 2500, 2000, 2500}, {UINT64_MAX, UINT64_MAX, 60000, 30000},
  };
  // Polling is held to 100 to 60000 and the timeout to 500 to 30000, ends included: 999999 becomes
  // 60000 and 45000 becomes 30000. UINT64_MAX must land on the upper end; read as a signed number
  // it would be -1 and land on the lower.
  for (const auto& r : rows) {
    ChannelConfig c = channel("c1");
    c.default_poll_ms = r.poll;
    c.timeout_ms = r.timeout;
    auto got = std::move(c).normalized();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->default_poll_ms, r.want_poll) << r.poll;
    EXPECT_EQ(got->timeout_ms, r.want_timeout) << r.timeout;
  }

  struct ParamsRow {
    std::string in, out;
  };
  const ParamsRow params_rows[] = {
      {"[1,2]", "{}"}, {R"("x")", "{}"},
      {"null", "{}"},  {"true", "{}"},
      {"3", "{}"},     {R"({"zz":1,"base_url":"u"})", R"({"base_url":"u","zz":1})"},
  };
  for (const auto& r : params_rows) {
    ChannelConfig c = channel("c1");
    c.params = parsed(r.in);
    // A channel starts enabled, so false here proves that normalising carries the flag over.
    c.enabled = false;
    auto got = std::move(c).normalized();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->params, parsed(r.out)) << r.in;
    EXPECT_FALSE(got->enabled);
  }
}

TEST(UltoUrl, BaseUrlFirstThenUltoUrl) {
  struct Row {
    std::string params, url;
  };
  const Row rows[] = {
      {R"({"base_url":"  http://10.0.0.5:6700/ "})", "http://10.0.0.5:6700/"},
      {R"({"ulto_url":"\u3000HTTP://gw:6700\t"})", "HTTP://gw:6700"},
      {R"({"base_url":"http://a","ulto_url":"http://b"})", "http://a"},
      {R"({"base_url":5,"ulto_url":"http://b"})", ""},
      {R"({"base_url":null,"ulto_url":"http://b"})", ""},
      {R"({"ulto_url":["http://b"]})", ""},
      {R"({"url":"http://b"})", ""},
      {R"(["http://b"])", ""},
      {R"("http://b")", ""},
  };
  // The presence of base_url decides, not its type: with 5 or null under it the answer is empty
  // although ulto_url holds a string. A URL that is found loses its outer white space but keeps
  // its case and trailing slash.
  for (const auto& r : rows) {
    ChannelConfig c = channel("gw", ChannelKind::ulto);
    c.params = parsed(r.params);
    EXPECT_EQ(c.ulto_url(), r.url) << r.params;
  }
}

}  // namespace
