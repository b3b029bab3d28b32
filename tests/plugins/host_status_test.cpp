// The host's records and status records over real plugin folders: what a
// folder, its settings and the record's state show, the reload of one
// plugin, the API base handed to plugins, and the settings copy.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/net/bound_address.hpp"
#include "plugins/host/plugin_host.hpp"
#include "support/manual_clock.hpp"
#include "support/plugins/plugin_folders.hpp"

namespace {

namespace json = quarn_core::json;
using halvane_test::json_of;
using halvane_test::ManualClock;
using halvane_test::PluginFolders;
using quarn_plugins::host::PluginHost;
using quarn_plugins::host::PluginState;
using quarn_plugins::host::RtState;
using namespace std::chrono_literals;

// The last argument contains a space, which lets a row below show that the run command is joined
// without quotes.
constexpr std::string_view kStatusProgram =
    R"({"id":"prog","name":"程序","description":"d","version":"1.2.0","run":{"command":"python3","args":["main.py","--port","a b"]},"tools":["read_a"]})";
constexpr std::string_view kDeclarative =
    R"({"id":"decl","name":"声明","description":"d","version":"0.1.0","skills":["skills/x"],"provides":{"ask":[{"title":"问","sub":"副","prompt":"p"}]}})";
constexpr std::string_view kForeign =
    R"({"id":"ts","name":"外来","run":{"command":"node","args":["index.js"]},"service":{"command":"svc","args":["--x","1"],"label":"后台"}})";
constexpr std::string_view kForeignNoService =
    R"({"id":"ts","name":"外来","run":{"command":"node","args":["index.js"]}})";

// The members of a status record named in `keys`, as one compact object.
std::string pick(const json::Value& info, const std::vector<std::string>& keys) {
  json::Object out;
  for (const auto& k : keys) {
    const json::Value* v = info.as_object().find(k);
    // A key that is absent shows as "<missing>", so it cannot be mistaken for one that is present
    // with the value null.
    out[k] = v ? *v : json::Value("<missing>");
  }
  // The members come out in byte order whatever the order of `keys`, and the expected strings are
  // written that way.
  return json::to_compact(json::Value(std::move(out)));
}

// Every object of a value lists its keys in byte order.
bool sorted_everywhere(const json::Value& v) {
  if (const auto* o = v.if_object()) {
    std::string last;
    bool first = true;
    for (const auto& [k, child] : *o) {
      // The comparison is strict, so a repeated key fails too. `first` is needed because an empty
      // string may be a valid first key and is not less than itself.
      if (!first && !(last < k)) return false;
      first = false;
      last = k;
      if (!sorted_everywhere(child)) return false;
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& child : *a)
      if (!sorted_everywhere(child)) return false;
  }
  return true;
}

TEST(HostStatus, NoPluginsFolderGivesNoPlugins) {
  PluginFolders dirs;
  const auto host = dirs.host();
  EXPECT_TRUE(host->records().list().empty());
  // An unknown id gives an empty optional, not a record in some error state.
  EXPECT_FALSE(host->records().info("prog").has_value());
  EXPECT_FALSE(host->records().is_installed("prog"));
  EXPECT_TRUE(host->records().all_rts().empty());
}

TEST(HostStatus, AFolderWithoutManifestIsBrokenWithEveryKeyPresent) {
  PluginFolders dirs;
  std::filesystem::create_directories(dirs.plugins_dir() / "empty");
  const auto host = dirs.host();
  const auto info = host->records().info("empty");
  ASSERT_TRUE(info.has_value());
  json::Value v = info->to_json();
  // The folder and the problem name the temporary path; they are checked apart.
  const std::string dir = v.as_object().find("dir")->as_string();
  const std::string problem = v.as_object().find("last_error")->as_string();
  EXPECT_EQ(dir, (dirs.plugins_dir() / "empty").string());
  EXPECT_NE(problem.find("plugin.json"), std::string::npos) << problem;
  // With the two values that depend on the temporary path replaced, the rest of the record can be
  // compared as one exact string, so an added, lost or renamed key is noticed.
  v.as_object().insert_or_assign("dir", "D");
  v.as_object().insert_or_assign("last_error", "P");
  EXPECT_EQ(json::to_compact(v),
            R"({"ask":[],"author":null,"compat":null,"compat_notes":[],"data_access":[],)"
            R"("description":"","dir":"D","enabled":true,"extension_points":[],"homepage":null,)"
            R"("icon":null,"id":"empty","installed_at":"","kind":"declarative","last_error":"P",)"
            R"("name":"empty","pid":null,"prev_version":null,"restarts":0,"retry_in_sec":null,)"
            R"("run_command":null,"service":null,"skills":[],"source":"","state":"broken",)"
            R"("state_label":"说明书损坏","tags":[],"tools":[],"ui_entry":null,"ui_tool":null,)"
            R"("uptime_sec":null,"version":"","warnings":[]})");
}

// Folder, settings and injected record state against the status record.
TEST(HostStatus, StateAndTimesFollowFolderSettingsAndRecord) {
  struct Row {
    const char* name;
    std::string_view manifest;  // empty: no plugin.json
    const char* settings;       // empty: no settings file
    // Sets the record's state directly, without a process. The clock passed in is the one the host
    // reads, so times set relative to it come out exact.
    std::function<void(RtState&, const ManualClock&)> state;
    std::vector<std::string> keys;
    std::string want;
  };
  // Leaves the state as the host created it, which is why the run command row below reports
  // "stopped".
  const auto none = [](RtState&, const ManualClock&) {};
  const std::vector<Row> rows = {
      {"disabled program hides its back-off", kStatusProgram,
       R"({"plugins":{"p":{"enabled":false}}})",
       [](RtState& s, const ManualClock& c) {
         s.state = PluginState::restarting;
         // This retry time is still ahead, yet the record shows null: a disabled plugin is not
         // going to be retried.
         s.retry_at = c.monotonic() + 30s;
       },
       {"enabled", "state", "state_label", "retry_in_sec"},
       R"({"enabled":false,"retry_in_sec":null,"state":"disabled","state_label":"已停用"})"},
      {"broken stays broken when disabled", "", R"({"plugins":{"p":{"enabled":false}}})", none,
       {"enabled", "state", "kind"},
       R"({"enabled":false,"kind":"declarative","state":"broken"})"},
      {"declarative without an entry", kDeclarative, "", none,
       {"enabled", "state", "state_label", "kind", "run_command", "ask", "extension_points"},
       R"({"ask":[{"prompt":"p","sub":"副","title":"问"}],"enabled":true,)"
       R"("extension_points":["skills","ask"],"kind":"declarative","run_command":null,)"
       R"("state":"declarative","state_label":"已启用（声明式）"})"},
      {"restarting past its retry time", kStatusProgram, "",
       [](RtState& s, const ManualClock& c) {
         s.state = PluginState::restarting;
         // A retry time that has passed while no pass has acted on it yet shows as 0, not as a
         // negative number.
         s.retry_at = c.monotonic() - 5s;
       },
       {"state", "retry_in_sec", "uptime_sec"},
       R"({"retry_in_sec":0,"state":"restarting","uptime_sec":null})"},
      {"faulted counts down in whole seconds", kStatusProgram, "",
       [](RtState& s, const ManualClock& c) {
         s.state = PluginState::faulted;
         // Fractions are dropped, not rounded: 7.9 seconds left show as 7.
         s.retry_at = c.monotonic() + 7900ms;
       },
       {"state_label", "retry_in_sec"}, R"({"retry_in_sec":7,"state_label":"故障"})"},
      {"running shows uptime, never a retry", kStatusProgram, "",
       [](RtState& s, const ManualClock& c) {
         s.state = PluginState::running;
         // A retry time left over from an earlier failure must not show while the plugin runs. The
         // uptime below is cut to whole seconds as well: 90.5 gives 90.
         s.retry_at = c.monotonic() + 30s;
         s.started_at = c.monotonic() - 90500ms;
         s.pid = 77;
         s.restarts = 2;
       },
       {"state", "retry_in_sec", "uptime_sec", "pid", "restarts", "kind"},
       R"({"kind":"process","pid":77,"restarts":2,"retry_in_sec":null,"state":"running","uptime_sec":90})"},
      {"run command joined without quoting", kStatusProgram,
       R"({"plugins":{"p":{"data_access":["tags"],"installed_at":"2026-01-01 08:00:00","source":"/src/p"}}})",
       none, {"run_command", "state", "data_access", "installed_at", "source", "version"},
       R"({"data_access":["tags"],"installed_at":"2026-01-01 08:00:00",)"
       R"("run_command":"python3 main.py --port a b","source":"/src/p","state":"stopped","version":"1.2.0"})"},
      {"foreign with a service", kForeign, "",
       [](RtState&, const ManualClock&) {},
       {"compat", "service", "tools"},
       R"({"compat":"tessaly","service":{"autostart":true,"command":"svc --x 1","label":"后台",)"
       R"("last_error":null,"pid":null,"restarts":0,"running":false},"tools":[]})"},
      {"foreign without a service", kForeignNoService, "", none, {"compat", "service"},
       R"({"compat":"tessaly","service":null})"},
  };
  for (const Row& row : rows) {
    PluginFolders dirs;
    std::string manifest(row.manifest);
    // Every row's plugin is "p": the manifests name their own ids.
    if (!manifest.empty()) {
      // The opening text `"id":"` is 6 characters long, so the id starts at `at + 6` and ends
      // before the next quote. In `{"id":"ts"` at is 1 and end is 9, so the two characters from 7
      // on become "p".
      const auto at = manifest.find(R"("id":")");
      const auto end = manifest.find('"', at + 6);
      manifest.replace(at + 6, end - at - 6, "p");
      dirs.write_plugin("p", manifest);
    } else {
      std::filesystem::create_directories(dirs.plugins_dir() / "p");
    }
    // An empty string means that no settings file is written at all, which is a different case
    // from a file without entries.
    if (*row.settings) dirs.write_settings(row.settings);
    ManualClock clock;
    const auto host = dirs.host(&clock);
    const auto rt = host->records().rt("p");
    ASSERT_NE(rt, nullptr) << row.name;
    // The state is changed inside with_state(), the record's own way of giving access to it, and
    // the status below is built from what it leaves behind.
    rt->with_state([&](RtState& s) { row.state(s, clock); });
    const auto info = host->records().info("p");
    ASSERT_TRUE(info.has_value()) << row.name;
    const json::Value v = info->to_json();
    EXPECT_EQ(pick(v, row.keys), row.want) << row.name;
    EXPECT_TRUE(sorted_everywhere(v)) << row.name;
    // The number of keys is the same in each row, whether the plugin is broken, declarative or
    // running, so a reader of the record finds every key with at least a null in it.
    EXPECT_EQ(v.as_object().size(), 33u) << row.name;
  }
}

TEST(HostStatus, ForeignToolEntriesFollowTheShownToolsAndPrevVersionIsRead) {
  PluginFolders dirs;
  dirs.write_plugin("ts", kForeign);
  // The kept earlier manifest lies under ".prev" with the plugin's id as its folder, and only its
  // version reaches the status record.
  dirs.write(".prev/ts/plugin.json", R"({"id":"ts","name":"旧","version":"0.9.0","run":{"command":"node"}})");
  ManualClock clock;
  const auto host = dirs.host(&clock);
  const auto rt = host->records().rt("ts");
  // Both tools are announced by the running plugin. The one marked read-only is shown and lent
  // without any setting, while write_tag_value is left out of the tools and named in a warning
  // instead.
  halvane_test::mark_running(
      *rt,
      {json_of(R"({"name":"read_status","title":"读","annotations":{"readOnlyHint":true}})"),
       json_of(R"({"name":"write_tag_value"})")},
      clock);
  const json::Value v = host->records().info("ts")->to_json();
  EXPECT_EQ(pick(v, {"tools", "prev_version", "warnings"}),
            R"({"prev_version":"0.9.0","tools":[{"available":true,"description":"","lent":true,)"
            R"("lent_overridden":false,"mcp_name":"plugin__ts__read_status","name":"read_status",)"
            R"("read_only":true,"title":"读"}],)"
            R"("warnings":["工具「write_tag_value」看起来是往设备写值，已隐藏（架构决策 D02 只读）"]})");
}

// The kept version is read again whenever the kept manifest changed, even to
// the same size in place, and is gone with the file.
TEST(HostStatus, PrevVersionFollowsEachChangeOfTheKeptManifest) {
  PluginFolders dirs;
  dirs.write_plugin("prog", kStatusProgram);
  // One host lives through all the steps and is never told to reload, so each answer below depends
  // on it noticing the change on disk by itself.
  const auto host = dirs.host();
  const auto kept = dirs.plugins_dir() / ".prev" / "prog" / "plugin.json";
  const auto manifest = [](std::string_view version) {
    return R"({"id":"prog","name":"旧","version":")" + std::string(version) +
           R"(","run":{"command":"node"}})";
  };
  // The steps build on one another: each starts from the file the step before it left, so their
  // order matters.
  const struct {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> want;
  } steps[] = {
      {"none kept", [] {}, std::nullopt},
      {"kept", [&] { dirs.write(".prev/prog/plugin.json", manifest("0.9.0")); }, "0.9.0"},
      {"rewritten in place to the same size",
       [&] {
         // File times move in steps of the kernel's tick: let one pass.
         std::this_thread::sleep_for(20ms);
         // "0.9.0" and "0.9.1" have the same length, so the size gives nothing away and the file's
         // time has to differ.
         dirs.write(".prev/prog/plugin.json", manifest("0.9.1"));
       },
       "0.9.1"},
      {"replaced by an invalid one", [&] { dirs.write(".prev/prog/plugin.json", R"({"id":3})"); },
       std::nullopt},
      {"a valid one again", [&] { dirs.write(".prev/prog/plugin.json", manifest("1.0.0")); },
       "1.0.0"},
      {"removed", [&] { std::filesystem::remove(kept); }, std::nullopt},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(host->records().info("prog")->prev_version, step.want) << step.name;
    // Guards the index below, and shows that the kept copy under ".prev" is not listed as a plugin
    // of its own.
    ASSERT_EQ(host->records().list().size(), 1u);
    EXPECT_EQ(host->records().list()[0].prev_version, step.want) << step.name;
  }
}

TEST(HostStatus, ListComesInIdOrder) {
  PluginFolders dirs;
  dirs.write_plugin("prog", kStatusProgram);
  dirs.write_plugin("decl", kDeclarative);
  // A folder without a manifest would be listed as broken, as "empty" is above. This one must not
  // appear at all.
  std::filesystem::create_directories(dirs.plugins_dir() / ".trash");
  const auto host = dirs.host();
  std::vector<std::string> ids;
  // The folders were written with "prog" first, so the expected order cannot come from the order
  // of creation.
  for (const auto& info : host->records().list()) ids.push_back(info.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"decl", "prog"}));
}

TEST(HostStatus, ReloadReplacesOrDropsARecordAndLeavesTheOldOneToItsHolders) {
  PluginFolders dirs;
  dirs.write_plugin("prog", kStatusProgram);
  ManualClock clock;
  const auto host = dirs.host(&clock);
  const auto old = host->records().rt("prog");
  // Gives the old record a failure count of 1, which later tells its state apart from that of a
  // fresh record.
  host->supervisor().record_failure(*old, "退出");

  std::filesystem::remove_all(dirs.plugins_dir() / "prog");
  // The folder is gone by now, so the reload removes the record from the map and does not turn it
  // into a broken one.
  host->records().reload_one("prog");
  EXPECT_FALSE(host->records().is_installed("prog"));
  EXPECT_TRUE(host->records().list().empty());
  // The holder still reads the record it had.
  EXPECT_EQ(old->manifest()->version, "1.2.0");
  // Dropping the record from the map did not reset it: `old` still owns it, with the failure
  // recorded above.
  EXPECT_EQ(old->state().failures, 1u);

  dirs.write_plugin("prog", kStatusProgram);
  host->records().reload_one("prog");
  const auto fresh = host->records().rt("prog");
  ASSERT_NE(fresh, nullptr);
  // `old` is still held here, so its address cannot have been reused and the comparison really
  // tells two records apart.
  EXPECT_NE(fresh, old);
  const RtState s = fresh->state();
  EXPECT_EQ(s.state, PluginState::stopped);
  // A reload starts from a clean state: neither the failure count nor the last error of the old
  // record is carried over, even for the same manifest.
  EXPECT_EQ(s.failures, 0u);
  EXPECT_EQ(s.restarts, 0u);
  EXPECT_FALSE(s.last_error.has_value());

  // A snapshot taken before does not change with the map.
  const auto snapshot = host->records().all_rts();
  // The folder is unchanged this time and the record is replaced all the same, while the snapshot
  // keeps the one it was taken with.
  host->records().reload_one("prog");
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0], fresh);
  EXPECT_NE(host->records().rt("prog"), fresh);
}

TEST(HostStatus, ApiBaseNamesTheBoundAddressAsAPluginHereReachesIt) {
  using quarn_core::net::SocketAddress;
  // The first byte is 0xfd and the others are zero, so with the last one set to 5 the address
  // reads fd00::5.
  std::array<std::uint8_t, 16> lan6{0xfd};
  lan6[15] = 5;
  const struct {
    std::optional<SocketAddress> bound;
    std::optional<std::string> want;
  } rows[] = {
      {SocketAddress::v4({0, 0, 0, 0}, 8620), "http://127.0.0.1:8620/api"},
      {SocketAddress::v6({}, 8620), "http://[::1]:8620/api"},
      {SocketAddress::v4({192, 168, 1, 5}, 8620), "http://192.168.1.5:8620/api"},
      {SocketAddress::v6(lan6, 8620), "http://[fd00::5]:8620/api"},
      {std::nullopt, std::nullopt},
  };
  PluginFolders dirs;
  for (const auto& row : rows) {
    auto cell = std::make_shared<quarn_core::net::BoundAddress>(row.bound);
    EXPECT_EQ(dirs.host(&quarn_core::system_clock(), cell)->api_base(), row.want)
        << (row.want ? *row.want : "empty");
  }
  // The host reads the cell when asked, so an address set later shows.
  auto cell = std::make_shared<quarn_core::net::BoundAddress>();
  const auto host = dirs.host(&quarn_core::system_clock(), cell);
  // The cell was empty when the host was made. A base worked out at that time would have been
  // missing for good.
  cell->set(SocketAddress::v4({127, 0, 0, 1}, 9000));
  EXPECT_EQ(host->api_base(), "http://127.0.0.1:9000/api");
}

TEST(HostStatus, HoldingAConnectionLockDoesNotDelayStatusQueries) {
  PluginFolders dirs;
  dirs.write_plugin("prog", kStatusProgram);
  const auto host = dirs.host();
  // `held` keeps the lock until the test ends. Both queries run on this same thread, so one that
  // waited for the lock could never return.
  auto held = host->records().rt("prog")->connection_lock().try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(host->records().list().size(), 1u);
  EXPECT_EQ(host->records().info("prog")->state, PluginState::stopped);
}

// The copy of the settings: changes through the host at once, other writes
// after the next identity check.
TEST(HostSettings, TheCopyFollowsTheHostAtOnceAndOtherWritersAfterACheck) {
  PluginFolders dirs;
  dirs.write_plugin("prog", kStatusProgram);
  dirs.write_settings(R"({"plugins":{"prog":{"enabled":true}}})");
  ManualClock clock;
  const auto host = dirs.host(&clock);
  const auto rt = host->records().rt("prog");
  // The tool carries no read-only hint, so it is not lent by itself and the count below depends on
  // the explicit choice alone.
  halvane_test::mark_running(*rt, {json_of(R"({"name":"read_a"})")}, clock);
  const auto loans = [&] { return host->lender().lent_tools().size(); };

  ASSERT_TRUE(host->lender().set_tool_lent("prog", "read_a", true));
  // The change went through the host, so it counts at once, without a check and without moving the
  // clock.
  EXPECT_EQ(loans(), 1u);
  EXPECT_NE(dirs.read_settings().find(R"("read_a": true)"), std::string::npos)
      << dirs.read_settings();

  // A hand edit of the same size: the copy answers until the next check.
  std::string text = dirs.read_settings();
  // The replacement drops the space and adds a letter, so both texts have 15 characters and the
  // file keeps its size.
  const std::string on = R"("enabled": true)";
  const auto at = text.find(on);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, on.size(), R"("enabled":false)");
  // File times move in steps of the kernel's tick: let one pass, so the edit
  // differs from the host's write by its time alone.
  std::this_thread::sleep_for(20ms);
  dirs.write_settings(text);
  // The file already says false. Without a check the host goes on answering from its copy.
  EXPECT_TRUE(host->records().setting_of("prog").enabled);
  clock.advance(1s);
  host->records().check_settings();
  EXPECT_FALSE(host->records().setting_of("prog").enabled);
  // The choice to lend read_a is still in the file, but a disabled plugin lends nothing.
  EXPECT_EQ(loans(), 0u);

  // A deleted file reads as empty settings: enabled, no choices.
  std::filesystem::remove(dirs.plugins_dir() / ".settings.json");
  clock.advance(1s);
  host->records().check_settings();
  EXPECT_TRUE(host->records().setting_of("prog").enabled);
  // The choice made through the host went with the file, so the plugin is enabled again and its
  // tool is still not lent.
  EXPECT_TRUE(host->records().setting_of("prog").tools.empty());
  EXPECT_EQ(loans(), 0u);  // read_a says nothing of itself
}

}  // namespace
