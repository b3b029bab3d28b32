/*
 * Pins the exact JSON of the channel replies: data source view, channel list, channel status,
 * probe result and allowed poll intervals. The sample channels and statuses come in pairs, one
 * with its optional members unset and one with them filled, so that both what is written and what
 * is left out is covered. The first test prints them as text, where members keep the order in
 * which they are written; the second builds value trees, which print with sorted keys. Functions
 * that write a single member need an object already open around them, which in_object provides for
 * either kind of sink.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/record/value_builder.hpp"
#include "core/record/write.hpp"
#include "core/tag_table/poll_intervals.hpp"
#include "server/api/datasource_view.hpp"
#include "server/channels/channels_member.hpp"
#include "server/channels/probe_result.hpp"
#include "server/runtime/channel_status.hpp"

namespace {

namespace core_json = quarn_core::json;
namespace record = quarn_core::record;
using halvane::channels::ChannelProbeResult;
using halvane::channels::ExternalTagInfo;
using halvane::runtime::ChannelKind;
using halvane::runtime::ChannelStatus;
using quarn_core::channel::ChannelConfig;
using quarn_core::tag_table::CollectPolicy;

// Sink has to be named by the caller, since it cannot be deduced from a lambda passed as a
// std::function. It also decides the result: JSON text with Emitter, a tree with ValueBuilder. The
// callback must write members and leave begin and end of the object to this function.
template <class Sink>
auto in_object(const std::function<void(Sink&)>& members) {
  Sink sink{};
  sink.begin_object();
  members(sink);
  sink.end_object();
  // take() is called on an rvalue, so the sink is used up here. The plain auto return type yields
  // a value and never a reference into the local sink.
  return std::move(sink).take();
}

// plugin_id and last_err are not set, and the expected texts leave both out. last_ok_at is just as
// unset but is still written as "", so an empty text does not by itself mean omission.
const ChannelStatus kSim{.id = "sim",
                         .name = "仿真",
                         .kind = ChannelKind::sim,
                         .protocol = "sim",
                         .enabled = true,
                         .online = true,
                         .tag_count = 3,
                         .proactive_count = 2,
                         .idle_count = 1};
// consecutive_failures holds the largest unsigned 32-bit number, which must be printed as
// 4294967295 and not turn negative on the way. last_err is filled, so it has to show up between
// last_ok_at and last_rtt_ms.
const ChannelStatus kPlugin{.id = "plc1",
                            .name = "PLC",
                            .kind = ChannelKind::plugin_driver,
                            .protocol = "modbus_tcp",
                            .plugin_id = "modbus",
                            .enabled = true,
                            .online = false,
                            .last_ok_at = "2024-03-15 08:30:00",
                            .last_err = "连接超时",
                            .last_rtt_ms = 12,
                            .avg_rtt_ms = 10,
                            .consecutive_failures = 4294967295u,
                            .total_polls = 100,
                            .total_errors = 7,
                            .tag_count = 5,
                            .reactive_count = 1,
                            .on_demand_count = 4};
// Keys of `params` deliberately out of byte order.
ChannelConfig plc_channel() {
  // default_poll_ms and enabled are left alone, so the expected 2000 and true are the defaults of
  // ChannelConfig; timeout_ms is set to 3000 to differ from its default of 2500.
  ChannelConfig c;
  c.id = "plc1";
  c.name = "一号 PLC";
  c.kind = ChannelKind::plugin_driver;
  c.plugin_id = "modbus";
  c.protocol = "modbus_tcp";
  c.timeout_ms = 3000;
  c.collect_mode_override = CollectPolicy::on_demand;
  // Given as b, A, a and expected as A, a, b: capitals come before small letters in byte order.
  // The inner object goes from z, Z to Z, z, which shows that nested objects are sorted too.
  c.params = core_json::Object{{"b", 1}, {"A", "x"}, {"a", core_json::Object{{"z", true}, {"Z", false}}}};
  return c;
}

ChannelConfig sim_channel() {
  // Sets neither kind nor params; the expected "sim" and {} come from the defaults. With no
  // plugin_id and no override, those two members must be missing from the output.
  ChannelConfig c;
  c.id = "sim";
  c.name = "仿真";
  c.protocol = "sim";
  return c;
}

// Filled by position in the order tag, device, protocol, address, desc, data_type, unit, source.
// The arguments are all string literals, so swapping two would still compile and show up in the
// expected text alone.
const ExternalTagInfo kExternalPoint{"TI_101",   "dev1",  "modbus", "40001",
                             "进口温度", "float", "℃",      "device"};

// The texts in the table are all produced while the array is being built, before the first
// comparison.
TEST(ChannelReplies, CompactTexts) {
  // Version, time and tags are not set. Unlike a status, a probe result leaves nothing out: they
  // appear as "", "" and [], with tag_count 0.
  const ChannelProbeResult none{.channel_id = "plc1",
                                .online = false,
                                .latency_ms = 0,
                                .endpoint = "127.0.0.1:502",
                                .message = "连接被拒绝"};
  const ChannelProbeResult some{.channel_id = "ulto",
                                .online = true,
                                .latency_ms = 35,
                                .endpoint = "http://127.0.0.1:9000",
                                .version = "3.2",
                                .time = "08:30:00",
                                .message = "在线",
                                .tag_count = 1,
                                .tags = {kExternalPoint}};
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  // Stays untouched, so its row pins the defaults: mode sim, an empty address, 2000 ms, read-only.
  // Its empty channel list is left out of the text, while the one channel given to ulto_view makes
  // the member appear.
  halvane::api::DatasourceView sim_view;
  halvane::api::DatasourceView ulto_view;
  ulto_view.config.mode = quarn_core::channel::DatasourceMode::ulto;
  ulto_view.config.ulto_url = "http://127.0.0.1:9000";
  ulto_view.config.poll_interval_ms = 1000;
  ulto_view.config.channels = {sim_channel()};
  ulto_view.read_only = false;

  // Member order counts here. A channel writes plugin_id before protocol, a status writes it
  // after, so the two expected texts differ on purpose.
  const Case cases[] = {
      {"data source without channels", record::to_compact(sim_view),
       R"({"config":{"mode":"sim","ulto_url":"","poll_interval_ms":2000},"read_only":true})"},
      {"data source in gateway mode with a channel", record::to_compact(ulto_view),
       R"({"config":{"mode":"ulto","ulto_url":"http://127.0.0.1:9000","poll_interval_ms":1000,)"
       R"("channels":[{"id":"sim","name":"仿真","kind":"sim","protocol":"sim","enabled":true,)"
       R"("default_poll_ms":2000,"timeout_ms":2500,"params":{}}]},"read_only":false})"},
      {"channel list: no plugin, no override; then both, params in byte order",
       in_object<core_json::Emitter>([](core_json::Emitter& e) {
         halvane::channels::write_channels_member(e, {sim_channel(), plc_channel()});
       }),
       R"({"channels":[{"id":"sim","name":"仿真","kind":"sim","protocol":"sim","enabled":true,)"
       R"("default_poll_ms":2000,"timeout_ms":2500,"params":{}},)"
       R"({"id":"plc1","name":"一号 PLC","kind":"plugin_driver","plugin_id":"modbus",)"
       R"("protocol":"modbus_tcp","enabled":true,"default_poll_ms":2000,"timeout_ms":3000,)"
       R"("collect_mode_override":"on_demand","params":{"A":"x","a":{"Z":false,"z":true},"b":1}}]})"},
      {"status without plugin and error", record::to_compact(kSim),
       R"({"id":"sim","name":"仿真","kind":"sim","protocol":"sim","enabled":true,"online":true,)"
       R"("last_ok_at":"","last_rtt_ms":0,"avg_rtt_ms":0,"consecutive_failures":0,)"
       R"("total_polls":0,"total_errors":0,"tag_count":3,"proactive_count":2,)"
       R"("reactive_count":0,"on_demand_count":0,"idle_count":1})"},
      {"status with plugin and error", record::to_compact(kPlugin),
       R"({"id":"plc1","name":"PLC","kind":"plugin_driver","protocol":"modbus_tcp",)"
       R"("plugin_id":"modbus","enabled":true,"online":false,)"
       R"("last_ok_at":"2024-03-15 08:30:00","last_err":"连接超时","last_rtt_ms":12,)"
       R"("avg_rtt_ms":10,"consecutive_failures":4294967295,"total_polls":100,)"
       R"("total_errors":7,"tag_count":5,"proactive_count":0,"reactive_count":1,)"
       R"("on_demand_count":4,"idle_count":0})"},
      {"empty health list", in_object<core_json::Emitter>([](core_json::Emitter& e) {
         // An empty list of healths is still written as [], in contrast to the channels member of
         // the data source view, which disappears when empty.
         halvane::runtime::write_healths_member(e, {});
       }),
       R"({"healths":[]})"},
      {"probe without tags", record::to_compact(none),
       R"({"channel_id":"plc1","online":false,"latency_ms":0,"endpoint":"127.0.0.1:502",)"
       R"("version":"","time":"","message":"连接被拒绝","tag_count":0,"tags":[]})"},
      {"probe with a tag", record::to_compact(some),
       R"({"channel_id":"ulto","online":true,"latency_ms":35,"endpoint":"http://127.0.0.1:9000",)"
       R"("version":"3.2","time":"08:30:00","message":"在线","tag_count":1,"tags":[{"tag":"TI_101",)"
       R"("device":"dev1","protocol":"modbus","address":"40001","desc":"进口温度",)"
       R"("data_type":"float","unit":"℃","source":"device"}]})"},
      {"allowed poll intervals", in_object<core_json::Emitter>([](core_json::Emitter& e) {
         quarn_core::tag_table::write_allowed_poll_intervals_member(e);
       }),
       R"({"allowed_poll_intervals_ms":[100,500,1000,2000,5000,10000]})"},
  };
  // The trace names the row in a failure, and EXPECT lets the remaining rows run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

// Sorting moves the optional members as well: collect_mode_override comes first, and plugin_id
// lands behind params.
TEST(ChannelReplies, ValueFormsInByteOrder) {
  // Channels as trees: the same omissions, the words for kind and override.
  EXPECT_EQ(core_json::to_compact(record::to_value(sim_channel())),
            R"({"default_poll_ms":2000,"enabled":true,"id":"sim","kind":"sim","name":"仿真",)"
            R"("params":{},"protocol":"sim","timeout_ms":2500})");
  EXPECT_EQ(core_json::to_compact(record::to_value(plc_channel())),
            R"({"collect_mode_override":"on_demand","default_poll_ms":2000,"enabled":true,)"
            R"("id":"plc1","kind":"plugin_driver","name":"一号 PLC",)"
            R"("params":{"A":"x","a":{"Z":false,"z":true},"b":1},"plugin_id":"modbus",)"
            R"("protocol":"modbus_tcp","timeout_ms":3000})");

  // A status printed from its tree: same members, same omissions, keys sorted.
  EXPECT_EQ(core_json::to_compact(record::to_value(kSim)),
            R"({"avg_rtt_ms":0,"consecutive_failures":0,"enabled":true,"id":"sim",)"
            R"("idle_count":1,"kind":"sim","last_ok_at":"","last_rtt_ms":0,"name":"仿真",)"
            R"("on_demand_count":0,"online":true,"proactive_count":2,"protocol":"sim",)"
            R"("reactive_count":0,"tag_count":3,"total_errors":0,"total_polls":0})");
  // Kept in a variable because o below refers into it and because it is compared again with the
  // second entry of healths.
  const core_json::Value plugin = record::to_value(kPlugin);
  const core_json::Object& o = plugin.as_object();
  // First and last key stand for the sorted order of the whole object: total_errors comes before
  // total_polls, so the latter closes it.
  EXPECT_EQ(o.begin()->first, "avg_rtt_ms");
  EXPECT_EQ((o.end() - 1)->first, "total_polls");
  EXPECT_TRUE(o.contains("plugin_id"));
  EXPECT_TRUE(o.contains("last_err"));

  // The healths member and the poll intervals in a tree hold the same as in text.
  const core_json::Value tree = in_object<record::ValueBuilder>([](record::ValueBuilder& b) {
    // The same writer functions that fed an Emitter above now fill a ValueBuilder, both into one
    // object. The order of the two calls does not matter for the lookups by key below.
    quarn_core::tag_table::write_allowed_poll_intervals_member(b);
    halvane::runtime::write_healths_member(b, {kSim, kPlugin});
  });
  // find gives a pointer that is dereferenced unchecked, so the member has to be present. The list
  // is compared with the separately built value first and then with its literal text.
  EXPECT_EQ(*tree.as_object().find("allowed_poll_intervals_ms"),
            quarn_core::tag_table::allowed_poll_intervals_value());
  EXPECT_EQ(core_json::to_compact(*tree.as_object().find("allowed_poll_intervals_ms")),
            "[100,500,1000,2000,5000,10000]");
  // Refers into tree, which must outlive it. The fatal size check guards the two index accesses,
  // which also show that the statuses keep the order in which they were passed.
  const core_json::Array& healths = tree.as_object().find("healths")->as_array();
  ASSERT_EQ(healths.size(), 2u);
  EXPECT_EQ(healths[0], record::to_value(kSim));
  EXPECT_EQ(healths[1], plugin);
}

}  // namespace
