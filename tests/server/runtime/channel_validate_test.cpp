// The channel and tag-address checks over a real plugin host: which messages
// a channel or a tag gets, in which order, and which checks are skipped.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/channel/config.hpp"
#include "core/tag_table/tag_def.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/runtime/channel_checks.hpp"
#include "server/runtime/collect_config.hpp"
#include "support/plugins/plugin_folders.hpp"

namespace {

namespace core_json = quarn_core::json;
using halvane::runtime::validate_channel_driver;
using halvane::runtime::validate_tag_channel;
using halvane::runtime::CollectConfig;
using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;
using quarn_core::channel::ProtocolParamSpec;
using quarn_core::tag_table::DataType;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;
using quarn_plugins::host::DriverSpec;
using quarn_plugins::host::InstalledPlugin;
using quarn_plugins::host::PluginHost;
using Messages = std::vector<std::string>;

// "modbus" declares modbus_tcp with a required `host` and numbers only;
// "off" is the same driver, installed but disabled.
void install_drivers(PluginHost& h) {
  // One description serves both plugins, so whether the plugin is enabled is the only difference
  // that matters between "modbus" and "off".
  DriverSpec spec;
  spec.protocol = "modbus_tcp";
  spec.probe = "probe";
  spec.read = "read";
  spec.protocol_meta.protocol = "modbus_tcp";
  spec.protocol_meta.display_name = "Modbus TCP";
  ProtocolParamSpec host;
  host.key = "host";
  // The label and the key both appear in the message for a missing parameter, as in 「主机」(host).
  host.label = "主机";
  host.required = true;
  spec.protocol_meta.conn_params = {host};
  // bool is left out on purpose: a bool tag on this driver is how the tag test reaches the message
  // about data types.
  spec.protocol_meta.data_types = {DataType::float_, DataType::int_};
  quarn_core::channel::AddressRuleSpec rule;
  rule.hint = "40001";
  spec.protocol_meta.address_rule = rule;
  h.records().install(
      InstalledPlugin{"modbus", "Modbus", std::nullopt, InstalledPlugin::Manifest{spec}});
  h.records().install(InstalledPlugin{"off", "Off", std::nullopt, InstalledPlugin::Manifest{spec}});
  h.records().store_enabled("off", false);
}

// The parameters are any JSON value, not just an object, so that a test can pass a bare number. By
// default they are an empty object, in which every required parameter is missing.
ChannelConfig channel(std::string id, ChannelKind kind, core_json::Value params = core_json::Object{}) {
  ChannelConfig c;
  c.id = std::move(id);
  c.kind = kind;
  c.params = std::move(params);
  return c;
}

// The id is always plc1, so a test that needs a second driver channel has to change it. The name
// is set because the tag messages show it.
ChannelConfig plugin_channel(std::string plugin_id, std::string protocol,
                             core_json::Value params = core_json::Object{}) {
  ChannelConfig c = channel("plc1", ChannelKind::plugin_driver, std::move(params));
  c.name = "一号 PLC";
  c.plugin_id = std::move(plugin_id);
  c.protocol = std::move(protocol);
  return c;
}

const std::string kNotFound =
    "找不到已启用的采集驱动插件「{}」，请先在「插件」页安装并启用该驱动插件";
// Puts the id in place of the "{}" of the text above; the 2 is the length of that mark. The id
// goes in unchanged, so leading blanks stay visible in the expected message.
std::string not_found(const std::string& id) {
  return kNotFound.substr(0, kNotFound.find("{}")) + id +
         kNotFound.substr(kNotFound.find("{}") + 2);
}

TEST(ValidateChannelDriver, MessagesInOrder) {
  // The owner stays in scope to the end of the test, because the reference taken from it and the
  // records used in the loop live inside it.
  const auto plugins_owner = halvane_test::temp_host();
  PluginHost& plugins = *plugins_owner;
  install_drivers(plugins);
  ChannelConfig ulto_off = channel("gw", ChannelKind::ulto);
  ulto_off.enabled = false;
  // Unlike a disabled gateway, a disabled driver channel still has its parameters checked, so this
  // one is expected to miss its host.
  ChannelConfig plugin_off = plugin_channel("modbus", "modbus_tcp");
  plugin_off.enabled = false;
  // It has no name and no plugin_id; its message therefore shows the id plc2.
  ChannelConfig no_plugin = channel("plc2", ChannelKind::plugin_driver);
  // A check that fails early ends the list: a bad id hides everything else, and a plugin that is
  // not found or not enabled gives no word on protocol or parameters. A protocol mismatch does not
  // stop it, so two messages follow. Blanks around the protocol are ignored, those in the plugin
  // id are not.
  const struct {
    const char* name;
    ChannelConfig channel;
    Messages want;
  } rows[] = {
      {"invalid id: only that message",
       channel("Pump", ChannelKind::sim),
       {"通道 ID「Pump」无效：需以小写字母开头，仅含小写字母/数字/下划线/短横线（2–48 字符）"}},
      {"sim with junk params", channel("sim1", ChannelKind::sim, core_json::Object{{"x", 5}}), {}},
      {"sim whose params are no object", channel("sim1", ChannelKind::sim, core_json::Value(3)), {}},
      {"disabled gateway, params unchecked", ulto_off, {}},
      {"enabled gateway, required parameter missing",
       channel("gw", ChannelKind::ulto),
       {"缺少必填连接参数「ULTO 地址」(base_url)"}},
      {"enabled gateway, parameter of the wrong type",
       channel("gw", ChannelKind::ulto, core_json::Object{{"base_url", 5}}),
       {"参数「ULTO 地址」(base_url) 应为字符串"}},
      {"driver channel without plugin_id", no_plugin, {"驱动插件通道「plc2」缺少 plugin_id"}},
      {"plugin installed but disabled: no parameter check",
       plugin_channel("off", "s7"),
       {not_found("off")}},
      {"plugin not installed", plugin_channel("nope", ""), {not_found("nope")}},
      {"plugin id looked up as stored",
       plugin_channel(" modbus", "modbus_tcp"),
       {not_found(" modbus")}},
      {"protocol mismatch, then the parameters",
       plugin_channel("modbus", "s7"),
       {"通道协议「s7」与插件「modbus」声明的协议「modbus_tcp」不一致",
        "缺少必填连接参数「主机」(host)"}},
      {"empty protocol: the parameters only",
       plugin_channel("modbus", ""),
       {"缺少必填连接参数「主机」(host)"}},
      {"disabled driver channel is still checked", plugin_off, {"缺少必填连接参数「主机」(host)"}},
      {"valid driver channel",
       plugin_channel("modbus", " modbus_tcp ", core_json::Object{{"host", "10.0.0.1"}}),
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The whole list is compared, so an extra message or another order fails the row as well.
    EXPECT_EQ(validate_channel_driver(row.channel, plugins.records()), row.want);
  }
}

// The name has blanks on both sides while the messages show 'T1', so the trimming is checked along
// the way. The default type is one the test driver supports, which leaves the address as the only
// possible complaint.
TagDef tag(TagKind kind, std::string channel_id, std::string address,
           DataType type = DataType::float_) {
  TagDef t;
  t.data_type = type;
  t.name = " T1 ";
  t.kind = kind;
  t.channel_id = std::move(channel_id);
  t.address = std::move(address);
  return t;
}

TEST(ValidateTagChannel, AtMostOneMessageByTheTagsChannel) {
  const auto plugins_owner = halvane_test::temp_host();
  PluginHost& plugins = *plugins_owner;
  install_drivers(plugins);
  CollectConfig stored;
  // Three cases to look up: a driver channel that works, a simulator, and a channel whose plugin
  // is not installed.
  stored.channels = {plugin_channel("modbus", "modbus_tcp"), channel("sim1", ChannelKind::sim),
                     plugin_channel("nope", "")};
  // plugin_channel gives each channel the id plc1; without this change two channels would share
  // it, and the row for the missing plugin could not name its own.
  stored.channels[2].id = "lost";
  stored.channels[1].name = "仿真一";
  const CollectConfig implicit_sim;  // no stored channels: the built-in simulator
  // The settings are held by reference, so both configurations must be complete before the rows
  // are built and must outlive them.
  const struct {
    const char* name;
    const CollectConfig& settings;
    TagDef tag;
    Messages want;
  } rows[] = {
      {"calc tag naming no channel", stored, tag(TagKind::calc, "none", "x y"), {}},
      {"internal tag naming no channel", stored, tag(TagKind::internal, "none", "x y"), {}},
      {"channel id trimmed, its rules apply",
       stored,
       tag(TagKind::io, " plc1 ", "40001", DataType::bool_),
       {"变量 'T1'（通道 一号 PLC）：协议「Modbus TCP」不支持数据类型「bool」"}},
      {"address as stored",
       stored,
       tag(TagKind::io, " plc1 ", "D 100"),
       {"变量 'T1'（通道 一号 PLC）：协议地址「D 100」不能包含空格或换行"}},
      {"channel id trimmed, valid address", stored, tag(TagKind::io, " plc1 ", "40001"), {}},
      {"channel ids are case-sensitive",
       stored,
       tag(TagKind::io, " PLC1 ", "40001"),
       {"变量 'T1' 指定的通道「PLC1」不存在"}},
      {"default simulator named by its name",
       implicit_sim,
       tag(TagKind::io, "", "D 100"),
       {"变量 'T1'（通道 默认内置仿真）：协议地址「D 100」不能包含空格或换行"}},
      {"explicit simulator channel",
       stored,
       tag(TagKind::io, "sim1", "D 100"),
       {"变量 'T1'（通道 仿真一）：协议地址「D 100」不能包含空格或换行"}},
      {"channel whose plugin is missing", stored, tag(TagKind::io, "lost", "x y"), {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // When the plugin is missing its rules are unknown, so the address "x y" passes here; the
    // missing plugin is reported by the check of the channel itself.
    EXPECT_EQ(validate_tag_channel(row.tag, row.settings, plugins.records()), row.want);
  }
}

}  // namespace
