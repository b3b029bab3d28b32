// GET /api/tags over loopback: the whole reply of one small project, the
// viewing window that wakes the collection, and which files may fail to load.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/channel/config.hpp"
#include "core/screen/point_value.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/project/project_files.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/support/tags_api_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using halvane_test::calc_tag;
using halvane_test::rule_on;
using halvane_test::ScreenBuilder;
using halvane_test::tag_of;
using halvane_test::TagsApi;
using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;
using quarn_core::tag_table::TagKind;
using quarn_plugins::host::DriverSpec;
using quarn_plugins::host::InstalledPlugin;

// The id is copied rather than moved because the name is built from it on the next line. Any kind
// other than sim gets the protocol "modbus_tcp", which matches what install_modbus registers.
ChannelConfig channel(std::string id, ChannelKind kind, std::optional<std::string> plugin = {}) {
  ChannelConfig c;
  c.id = id;
  c.name = "通道 " + id;
  c.kind = kind;
  c.plugin_id = std::move(plugin);
  c.protocol = kind == ChannelKind::sim ? "sim" : "modbus_tcp";
  return c;
}

// A reply file of fixtures/, written pretty, as compact text: white space
// outside strings dropped, so the file keeps the reply's key order.
std::string golden(std::string_view name) {
  // A file that does not open leaves the text empty, so a wrong name shows up as a mismatch with
  // the reply, not as an error here.
  std::ifstream in(std::filesystem::path(HALVANE_TESTS_DIR) / "server" / "fixtures" /
                   std::string(name));
  std::stringstream text;
  text << in.rdbuf();
  std::string compact;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text.str()) {
    if (in_string) {
      // A quote ends the string unless a backslash escapes it. In \" the backslash sets escaped,
      // so the quote stays inside; in \\" the second backslash clears escaped again, so the quote
      // closes the string.
      in_string = escaped || c != '"';
      escaped = !escaped && c == '\\';
    } else if (c == ' ' || c == '\n') {
      // Just spaces and line feeds are dropped; a tab or carriage return outside a string would be
      // kept and break the comparison.
      continue;
    } else {
      in_string = c == '"';
    }
    compact.push_back(c);
  }
  return compact;
}

// Records the plugin under the id "modbus", the one the "plc" channel names. The protocol name has
// to be given both on the driver spec and in its metadata.
void install_modbus(quarn_plugins::host::PluginHost& host) {
  DriverSpec spec;
  spec.protocol = "modbus_tcp";
  spec.probe = "probe";
  spec.read = "read";
  spec.protocol_meta.protocol = "modbus_tcp";
  spec.protocol_meta.display_name = "Modbus TCP";
  quarn_core::channel::AddressRuleSpec rule;
  rule.hint = "40001";
  spec.protocol_meta.address_rule = rule;
  host.records().install(
      InstalledPlugin{"modbus", "Modbus", std::nullopt, InstalledPlugin::Manifest{spec}});
}

TEST(TagsOverview, WholeReplyOfASmallProject) {
  TagsApi api;
  auto mem = tag_of("Mem", TagKind::internal, "A");
  mem.initial_value = quarn_core::screen::PointValue(5.0);
  api.project.tags({tag_of("Flow", TagKind::io, "B"), calc_tag("Sum", "Flow * 2", "A"), mem,
                    tag_of("Legacy", TagKind::system, "A")});
  api.project.screen(ScreenBuilder("line", "产线").unit("P-1", "泵", {"Flow"}));
  api.project.alarms({rule_on("r1", "Flow")});
  // No history group: a seeded one would name every tag.
  api.project.history({});
  api.mark_screens_collected();
  install_modbus(*api.state->plugins);
  // Three cases for the channel part of the reply: a simulator without a plugin, a driver whose
  // plugin was installed above, and a driver naming a plugin id that install_modbus does not
  // provide.
  api.state->runtime->config.write()->channels = {
      channel("default_sim", ChannelKind::sim),
      channel("plc", ChannelKind::plugin_driver, "modbus"),
      channel("gone", ChannelKind::plugin_driver, "missing")};
  // The test sets a status for "plc" alone; the other two channels are reported without one being
  // set here.
  api.state->runtime->channel_status.lock()->operator[]("plc").online = true;
  api.start();

  const auto r = api.get("/api/tags");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, golden("tags_overview.json"));
}

// The deadline is renewed by every call; only a call that finds it passed
// wakes the loop.
TEST(TagsOverview, WakesTheLoopOnlyAfterAQuietPeriod) {
  TagsApi api;
  api.project.tags({tag_of("T1", TagKind::io)});
  api.start();
  auto& until = api.state->runtime->tag_view_until;
  // Taken after start(), so wakes caused by starting up do not count.
  const std::uint64_t before = api.wakes();

  ASSERT_EQ(api.get("/api/tags").status, 200u);
  EXPECT_EQ(api.wakes(), before + 1);
  EXPECT_EQ(*until.lock(), api.clock.monotonic() + 15s);
  api.clock.advance(5s);
  ASSERT_EQ(api.get("/api/tags").status, 200u);
  EXPECT_EQ(api.wakes(), before + 1) << "still viewed: only extended";
  EXPECT_EQ(*until.lock(), api.clock.monotonic() + 15s);
  // In seconds from the first call: that call sets the deadline to 15, the one at 5 moves it to 20
  // without a wake. This one comes at 25, past 20, so it wakes the loop and sets 40. The failing
  // call below comes at 41 and wakes it again.
  api.clock.advance(20s);
  ASSERT_EQ(api.get("/api/tags").status, 200u);
  EXPECT_EQ(api.wakes(), before + 2);

  // A call that fails at the tag table still renews, and wakes after a pause.
  api.project.raw("project/tags.json", "[{");
  api.clock.advance(16s);
  ASSERT_EQ(api.get("/api/tags").status, 500u);
  EXPECT_EQ(api.wakes(), before + 3);
  EXPECT_EQ(*until.lock(), api.clock.monotonic() + 15s);
}

TEST(TagsOverview, OnlyTagsScreensAndRulesFailTheList) {
  struct Row {
    const char* file;
    unsigned status;
  };
  const Row rows[] = {
      {"tags.json", 500},
      {"alarms.json", 500},
      {"history.json", 200},
      {"oee.json", 200},
  };
  for (const Row& row : rows) {
    // A new server and folder for each row, so a broken file does not carry over to the next one.
    TagsApi api;
    api.project.tags({tag_of("T1", TagKind::io)});
    // Written after the tags, so in the first row it replaces the valid table, and before start(),
    // so the server meets the broken file from the beginning.
    api.project.raw(std::filesystem::path("project") / row.file, "{not json");
    api.start();
    const auto r = api.get("/api/tags");
    EXPECT_EQ(r.status, row.status) << row.file << " " << r.body;
    if (row.status != 500) continue;
    // The store's own message, without its causes.
    const auto failure = std::string_view(row.file) == "tags.json"
                             ? halvane::project::load_tags(api.dir.data_dir()).error()
                             : halvane::project::load_alarm_rules(api.dir.data_dir()).error();
    EXPECT_FALSE(failure.causes().empty()) << "the chain must be there to be left out";
    // The message is pasted between the quotes as it is, so this comparison holds as long as the
    // message has no character that JSON must escape.
    EXPECT_EQ(r.body, R"({"error":")" + failure.message() + R"("})") << row.file;
  }
}

}  // namespace
