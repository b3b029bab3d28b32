// Which reported tools the host shows, which it lends, the change of a
// lending choice, and what enabled plugins offer besides tools.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/json/emitter.hpp"
#include "plugins/host/plugin_host.hpp"
#include "support/manual_clock.hpp"
#include "support/plugins/plugin_folders.hpp"

namespace {

namespace json = quarn_core::json;
using halvane_test::json_of;
using halvane_test::ManualClock;
using halvane_test::PluginFolders;
using quarn_plugins::host::filter_tools;
using quarn_plugins::host::InstalledPlugin;
using quarn_plugins::host::PluginHost;
using quarn_plugins::host::RtState;
using quarn_plugins::manifest::Manifest;
using quarn_plugins::manifest::TsCompat;
using namespace std::chrono_literals;

// Tools are compared as their full JSON text, so a change to any member shows up, and order and
// repeats count too.
std::vector<std::string> names(const std::vector<json::Value>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(json::to_compact(t));
  return out;
}

// With `compat` left empty the filter applies the rules for our own form, where the declared list
// decides what may be shown.
Manifest own(std::vector<std::string> declared) {
  Manifest m;
  m.id = "own";
  m.tools = std::move(declared);
  return m;
}

// An empty TsCompat is enough to mark the manifest as foreign. It declares no tools, so the filter
// has only the reported ones to go by.
Manifest foreign(std::string id) {
  Manifest m;
  m.id = std::move(id);
  m.compat = TsCompat{};
  return m;
}

// The name is put in without escaping, so it must not contain a quote or a backslash.
std::string named(std::string_view name) { return R"({"name":")" + std::string(name) + R"("})"; }

TEST(ToolFilter, EachFormKeepsWhatItsRulesAllowAndWarnsInOrder) {
  // "plugin__" + id + "__" + name: with this id a 47-byte name makes 64 bytes.
  const std::string id = "abcdefg";
  // 8 is the length of "plugin__" and 2 that of the second "__", so 64 - 8 - 7 - 2 leaves 47. One
  // more byte makes 65, the shortest name that is refused for its length.
  const std::string fits(64 - 8 - id.size() - 2, 'n');
  const std::string too_long = fits + "n";
  struct Row {
    const char* name;
    Manifest manifest;
    std::vector<std::string> reported;
    std::vector<std::string> shown;
    std::vector<std::string> warnings;
  };
  // The two forms treat a repeated name differently: ours keeps both, the foreign form keeps the
  // first and warns. For our own form, warnings about reported tools precede those about declared
  // ones that did not turn up, hence "c" before "a". A name that is missing or not a string counts
  // as the empty name, so the warning quotes nothing between its brackets, once for each such
  // tool.
  const std::vector<Row> rows = {
      {"own: declared a and b, reported b and c", own({"a", "b"}), {named("b"), named("c")},
       {named("b")},
       {"程序报了说明书里没声明的工具「c」，已隐藏", "说明书声明了工具「a」，但程序没有报上来"}},
      {"own: a name twice stays twice", own({"a"}), {named("a"), named("a")},
       {named("a"), named("a")}, {}},
      {"own: a tool without a string name", own({"a"}), {named("a"), R"({"name":3})", "{}"},
       {named("a")},
       {"程序报了说明书里没声明的工具「」，已隐藏", "程序报了说明书里没声明的工具「」，已隐藏"}},
      {"own: a declared device write placed by hand", own({"read_a", "write_tag"}),
       {named("read_a"), named("write_tag")}, {named("read_a")},
       {"工具「write_tag」看起来是往设备写值，已隐藏（架构决策 D02 只读）"}},
      {"foreign: the rules in report order", foreign(id),
       {named("read_status"), named("write_tag_value"), named("read_status"), named("bad name"),
        named(too_long)},
       {named("read_status")},
       {"工具「write_tag_value」看起来是往设备写值，已隐藏（架构决策 D02 只读）",
        "工具名「read_status」重复，只留第一个", "工具名「bad name」太长或带了特殊字符，转不出去，已隐藏",
        "工具名「" + too_long + "」太长或带了特殊字符，转不出去，已隐藏"}},
      {"foreign: device words ignore case; 64 bytes pass", foreign(id),
       {named("Set_Point"), named(fits), named("a-b_C9")}, {named(fits), named("a-b_C9")},
       {"工具「Set_Point」看起来是往设备写值，已隐藏（架构决策 D02 只读）"}},
      {"foreign: a tool without a string name", foreign(id), {R"({"name":null})"}, {},
       {"工具名「」太长或带了特殊字符，转不出去，已隐藏"}},
  };
  for (const Row& row : rows) {
    std::vector<json::Value> reported;
    for (const auto& t : row.reported) reported.push_back(json_of(t));
    const auto got = filter_tools(row.manifest, reported);
    // Both lists are compared whole, so a right set in the wrong order fails as well. EXPECT lets
    // the remaining rows run after a failure.
    EXPECT_EQ(names(got.shown), row.shown) << row.name;
    EXPECT_EQ(got.warnings, row.warnings) << row.name;
  }
}

// Seven tools are declared, and their order matters because tests pick status entries by index:
// "ro" is 0, "bare" is 4 and "never" is 5. "never" is declared here but is not among the tools
// SetUp reports.
constexpr std::string_view kLender =
    R"({"id":"lender","name":"借出","description":"d","version":"1.0.0","run":{"command":"x"},)"
    R"("tools":["ro","rw","absent_hint","string_hint","bare","never","write_tag"]})";

// The tests change choices, settings or records and then ask in two ways, through the list of
// loans and through is_lent. The host comes last among the members, so it is destroyed before the
// clock it points to and the folders it reads.
class Lending : public ::testing::Test {
 protected:
  void SetUp() override {
    dirs_.write_plugin("lender", kLender);
    host_ = dirs_.host(&clock_);
    // The record is put into the running state by hand, with the tools a handshake would have
    // reported, so no program has to run. The tools differ in their hint: true, false, missing
    // from the annotations, a string, no annotations at all, and true on a device write.
    halvane_test::mark_running(
        *host_->records().rt("lender"),
        {json_of(
             R"({"name":"ro","title":"只读","description":"读","annotations":{"readOnlyHint":true}})"),
         json_of(R"({"name":"rw","annotations":{"readOnlyHint":false}})"),
         json_of(R"({"name":"absent_hint","annotations":{}})"),
         json_of(R"({"name":"string_hint","annotations":{"readOnlyHint":"true"}})"),
         json_of(R"({"name":"bare"})"),
         json_of(R"({"name":"write_tag","annotations":{"readOnlyHint":true}})")},
        clock_);
  }

  // Each loan becomes "id/plugin name/tool" in the order the host gives them, for instance
  // "lender/借出/ro", so a stale plugin name is noticed as well.
  std::vector<std::string> lent() const {
    std::vector<std::string> out;
    for (const auto& loan : host_->lender().lent_tools())
      out.push_back(loan.plugin_id + "/" + loan.plugin_name + "/" +
                    loan.tool.as_object().find("name")->as_string());
    return out;
  }

  // name:read_only,lent,lent_overridden,available for each status entry.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    // The result stays in a local variable while the loop runs. Ranging over the tools of a
    // temporary directly could leave the loop reading an object that is already destroyed.
    const auto info = host_->records().info("lender");
    // Each flag prints as 1 or 0. "ro:1101" thus means read-only, lent, not overridden and
    // available.
    for (const auto& t : info->tools)
      out.push_back(t.name + ":" + std::to_string(t.read_only) + std::to_string(t.lent) +
                    std::to_string(t.lent_overridden) + std::to_string(t.available));
    return out;
  }

  PluginFolders dirs_;
  ManualClock clock_;
  std::shared_ptr<PluginHost> host_;
};

TEST_F(Lending, OnlyABooleanReadOnlyHintLendsByDefault) {
  EXPECT_EQ(lent(), (std::vector<std::string>{"lender/借出/ro"}));
  EXPECT_TRUE(host_->lender().is_lent("lender", "ro"));
  // "RO" is in the list because tool names are matched with their case. "write_tag" has a proper
  // hint but is hidden as a device write, and "never" was not reported; neither can be lent
  // whatever its hint.
  for (const char* t : {"rw", "absent_hint", "string_hint", "bare", "never", "write_tag", "RO"})
    EXPECT_FALSE(host_->lender().is_lent("lender", t)) << t;
  // An unknown plugin id is simply not lent; it is no error.
  EXPECT_FALSE(host_->lender().is_lent("other", "ro"));
  // The device write is hidden, so it is listed as declared but not available.
  EXPECT_EQ(entries(), (std::vector<std::string>{"ro:1101", "rw:0001", "absent_hint:0001",
                                                 "string_hint:0001", "bare:0001", "never:0000",
                                                 "write_tag:0000"}));
  const auto info = host_->records().info("lender");
  // The whole text is compared, so a new, renamed or missing member of the status fails here. The
  // mcp_name joins the plugin id and the tool name behind "plugin__".
  EXPECT_EQ(json::to_compact(info->tools[0].to_json()),
            R"({"available":true,"description":"读","lent":true,"lent_overridden":false,)"
            R"("mcp_name":"plugin__lender__ro","name":"ro","read_only":true,"title":"只读"})");
  // Never reported: its name as title, no description.
  EXPECT_EQ(info->tools[5].title, "never");
  EXPECT_EQ(info->tools[5].description, "");
}

TEST_F(Lending, StoredChoicesOverrideTheDefaultAndNoneRestoresIt) {
  // A stored false beats the hint: "ro" goes from 1101 to 1011, no longer lent and marked as
  // overridden.
  ASSERT_TRUE(host_->lender().set_tool_lent("lender", "ro", false));
  EXPECT_FALSE(host_->lender().is_lent("lender", "ro"));
  EXPECT_EQ(entries()[0], "ro:1011");
  // nullopt removes the choice and does not store one equal to the default, so the overridden flag
  // falls back to 0.
  ASSERT_TRUE(host_->lender().set_tool_lent("lender", "ro", std::nullopt));
  EXPECT_EQ(entries()[0], "ro:1101");
  ASSERT_TRUE(host_->lender().set_tool_lent("lender", "bare", true));
  EXPECT_EQ(lent(), (std::vector<std::string>{"lender/借出/ro", "lender/借出/bare"}));
  // A choice for a tool never reported is kept, yet lends nothing.
  ASSERT_TRUE(host_->lender().set_tool_lent("lender", "never", true));
  EXPECT_FALSE(host_->lender().is_lent("lender", "never"));
  // The lent flag in the status shows the choice, not the effect: it reads 1 here while is_lent
  // says false, because the tool is not available.
  EXPECT_EQ(entries()[5], "never:0110");
  // Nor does one for the hidden device write.
  ASSERT_TRUE(host_->lender().set_tool_lent("lender", "write_tag", true));
  EXPECT_FALSE(host_->lender().is_lent("lender", "write_tag"));
}

// The loans are prepared once and kept: each change of a record, of its shown
// tools or of the settings must be seen by the next call, by both queries.
TEST_F(Lending, TheKeptLoansFollowEveryChange) {
  // Marks the plugin as running with a new set of tools, as a fresh handshake would, replacing the
  // reported tools of before.
  const auto report = [&](std::string_view id, std::vector<std::string> tools) {
    std::vector<json::Value> reported;
    for (const auto& t : tools) reported.push_back(json_of(t));
    halvane_test::mark_running(*host_->records().rt(id), reported, clock_);
  };
  const auto read_only = [](std::string_view name) {
    return R"({"name":")" + std::string(name) + R"(","annotations":{"readOnlyHint":true}})";
  };
  // The steps share one host and each builds on the state the last one left, so they cannot be
  // reordered or run alone.
  const struct {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> want;
  } steps[] = {
      {"as started", [] {}, {"lender/借出/ro"}},
      {"a new handshake reports other tools",
       [&] {
         // "rw" now carries the hint and "bare" has none, so the default lends the first. "ro" is
         // no longer reported and must vanish from both queries.
         report("lender", {read_only("rw"), named("bare")});
       },
       {"lender/借出/rw"}},
      {"a choice lends one more",
       [&] { ASSERT_TRUE(host_->lender().set_tool_lent("lender", "bare", true)); },
       {"lender/借出/rw", "lender/借出/bare"}},
      {"a plugin put in beside it",
       [&] {
         // This plugin goes straight into the records without a folder. It has no enabled setting,
         // which counts as enabled, so its read-only tool is lent by default beside those of the
         // lender.
         host_->records().install({.id = "zed",
                                   .name = "另",
                                   .enabled_setting = std::nullopt,
                                   .manifest = InstalledPlugin::Manifest{},
                                   .tools = nullptr,
                                   .shown_tools = {json_of(read_only("ro"))}});
       },
       {"lender/借出/rw", "lender/借出/bare", "zed/另/ro"}},
      {"disabled",
       [&] { ASSERT_TRUE(host_->records().store_enabled("lender", false)); },
       {"zed/另/ro"}},
      {"enabled again by another writer, seen at the next check",
       [&] {
         std::this_thread::sleep_for(20ms);  // a file time one kernel tick on
         // The file is replaced as a whole, and the new text has no choice for "bare". That is why
         // only "rw" comes back, although "bare" was lent before the plugin was disabled.
         dirs_.write_settings(R"({"plugins":{"lender":{"enabled":true}}})");
         // The host compares its copy with the file at most once a second, so without this step
         // check_settings would not look at the new file.
         clock_.advance(1s);
         host_->records().check_settings();
       },
       {"lender/借出/rw", "zed/另/ro"}},
      {"reloaded: the fresh record has reported nothing yet",
       [&] { host_->records().reload_one("lender"); },
       {"zed/另/ro"}},
      {"the fresh record's handshake",
       [&] { report("lender", {read_only("ro")}); },
       {"lender/借出/ro", "zed/另/ro"}},
      {"reloaded under a new name, the fresh record sharing the old shown tools",
       [&] {
         // The list must be taken before the reload, which replaces the record holding it. Giving
         // the same list to the fresh record leaves the plugin's name as the difference: loans
         // kept on the strength of unchanged tools alone would still carry the old name.
         const auto shown = host_->records().rt("lender")->state().tools;
         std::string renamed(kLender);
         // Position and length are counted in bytes, which agree as both come from the same UTF-8
         // text; the two characters take six.
         renamed.replace(renamed.find("借出"), std::string_view("借出").size(), "借出二");
         dirs_.write_plugin("lender", renamed);
         host_->records().reload_one("lender");
         host_->records().rt("lender")->with_state([&](RtState& s) { s.tools = shown; });
       },
       {"lender/借出二/ro", "zed/另/ro"}},
      {"its folder gone",
       [&] {
         // Reloading a plugin whose folder is gone drops it from the host, so its loans end while
         // those of the other plugin stay.
         std::filesystem::remove_all(dirs_.plugins_dir() / "lender");
         host_->records().reload_one("lender");
       },
       {"zed/另/ro"}},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(lent(), step.want) << step.name;
    for (const std::string& loan : step.want) {
      // In "lender/借出/rw" the id ends at the first slash and the tool begins after the last one,
      // so the plugin name between them is skipped.
      const auto id = loan.substr(0, loan.find('/'));
      EXPECT_TRUE(host_->lender().is_lent(id, loan.substr(loan.rfind('/') + 1)))
          << step.name << " " << loan;
    }
    // The loop above shows that what is listed is also lent; this checks the reverse for one tool,
    // so that is_lent cannot keep an old yes. The prefix matters because "zed" lends a tool called
    // "ro" too.
    const bool lender_ro = std::ranges::any_of(step.want, [](const std::string& loan) {
      return loan.starts_with("lender/") && loan.ends_with("/ro");
    });
    EXPECT_EQ(host_->lender().is_lent("lender", "ro"), lender_ro) << step.name;
  }
}

TEST_F(Lending, ChangingAChoiceRefusesInOrder) {
  // An empty folder without a manifest still gets a record. Its id is therefore known, and the
  // refusal is about the tool and not about the plugin.
  std::filesystem::create_directories(dirs_.plugins_dir() / "broken");
  // Without a description and a version this text does not read as our own form, so it is taken as
  // a foreign manifest, which declares no tools here.
  dirs_.write_plugin("ts", R"({"id":"ts","name":"外来","run":{"command":"node"}})");
  // A new host is needed to see the two added folders. The lender is not marked running in it, so
  // its row is judged by the declared tools alone.
  host_ = dirs_.host(&clock_);
  halvane_test::mark_running(*host_->records().rt("ts"), {json_of(R"({"name":"shown"})")}, clock_);
  const struct {
    const char* id;
    const char* tool;
    const char* want;
  } rows[] = {
      {"nobody", "ro", "没有装插件「nobody」"},
      {"broken", "ro", "插件「broken」没有工具「ro」"},
      {"lender", "undeclared", "插件「lender」没有工具「undeclared」"},
      {"ts", "unreported", "插件「ts」没有工具「unreported」"},
  };
  for (const auto& row : rows) {
    const auto got = host_->lender().set_tool_lent(row.id, row.tool, true);
    ASSERT_FALSE(got) << row.id;
    EXPECT_EQ(got.error().message(), row.want) << row.id;
  }
  EXPECT_TRUE(host_->lender().set_tool_lent("ts", "shown", true));
}

TEST_F(Lending, ASettingsFileThatCannotBeWrittenKeepsTheStoredChoices) {
  // This first choice creates the settings file that is removed below, and gives the failed change
  // something to preserve.
  ASSERT_TRUE(host_->lender().set_tool_lent("lender", "bare", true));
  // A folder where the file belongs fails the save, for root too.
  const auto file = dirs_.plugins_dir() / ".settings.json";
  std::filesystem::remove(file);
  std::filesystem::create_directories(file);
  const auto got = host_->lender().set_tool_lent("lender", "bare", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "写插件设置失败：" + file.string());
  EXPECT_TRUE(std::filesystem::is_directory(file));
  // The refused change leaves the choice in memory as it was: the tool is still lent and the
  // stored value is still true. Memory changed ahead of the failed save would show false here.
  EXPECT_TRUE(host_->lender().is_lent("lender", "bare"));
  EXPECT_EQ(host_->records().setting_of("lender").tools,
            (std::map<std::string, bool>{{"bare", true}}));
}

// The three skill paths differ on purpose: one ends in a slash, one uses backslashes, and one
// names a folder that gets no SKILL.md.
constexpr std::string_view kOffering =
    R"({"id":"offer","name":"提供","description":"d","version":"1.0.0",)"
    R"("skills":["skills/daily-report/","skills\\nested\\weekly","skills/no-file"],)"
    R"("provides":{"ask":[{"title":"日报","sub":"今天","prompt":"写日报"}],)"
    R"("driver":{"protocol":"p1","probe":"probe","read":"read",)"
    R"("protocol_meta":{"protocol":"p1","display_name":"P1"}}}})";

// What an enabled plugin offers besides tools, and that a disabled one offers
// nothing anywhere while its status still lists its tools.
TEST(PluginOffers, EnabledPluginsOfferPresetsDriversAndSkills) {
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "disabled" : "no settings file");
    PluginFolders dirs;
    dirs.write_plugin("offer", kOffering);
    dirs.write("offer/skills/daily-report/SKILL.md", "---\nname: daily-report\n---\n");
    // The backslashes are ordinary characters of a single folder name here, matching the path as
    // the manifest writes it. The skill is still expected to be called "weekly", the part after
    // the last backslash.
    dirs.write("offer/skills\\nested\\weekly/SKILL.md", "x");
    // The folder exists but holds no SKILL.md, so the skill must be left out although the manifest
    // lists it.
    std::filesystem::create_directories(dirs.plugins_dir() / "offer/skills/no-file");
    dirs.write_plugin("lender", kLender);
    if (disabled)
      dirs.write_settings(R"({"plugins":{"offer":{"enabled":false},"lender":{"enabled":false}}})");
    ManualClock clock;
    const auto host = dirs.host(&clock);
    // Were the manifest refused, the disabled round would find nothing offered and pass for the
    // wrong reason, so this stops the test first.
    ASSERT_TRUE(host->records().rt("offer")->manifest().has_value())
        << *host->records().rt("offer")->problem();
    // The lender is running in both rounds, so in the disabled round its tool is withheld because
    // of the setting and not because nothing was reported.
    halvane_test::mark_running(*host->records().rt("lender"),
                               {json_of(R"({"name":"ro","annotations":{"readOnlyHint":true}})")},
                               clock);

    std::vector<std::string> asks, skills;
    for (const auto& a : host->records().ask_items())
      asks.push_back(a.plugin_id + "/" + a.plugin_name + "/" + a.title + "/" + a.sub + "/" + a.prompt);
    // Skills are gathered from the host's paths and not from its records, so the disabled setting
    // has to be respected on this separate route as well.
    for (const auto& s : quarn_plugins::host::enabled_skills(host->paths()))
      skills.push_back(s.plugin_id + "/" + s.name + "/" +
                       s.dir.lexically_relative(dirs.plugins_dir()).generic_string());
    if (disabled) {
      EXPECT_TRUE(asks.empty());
      EXPECT_TRUE(skills.empty());
      EXPECT_TRUE(host->records().enabled_drivers().empty());
      EXPECT_FALSE(host->records().driver_spec("offer").has_value());
      EXPECT_TRUE(host->lender().lent_tools().empty());
      EXPECT_FALSE(host->lender().is_lent("lender", "ro"));
      const auto tools = host->records().info("lender")->tools;
      ASSERT_EQ(tools.size(), 7u);
      // The status keeps describing the tool itself, lent and available, while the two queries
      // above refuse it because its plugin is switched off.
      EXPECT_TRUE(tools[0].lent && tools[0].available);
    } else {
      EXPECT_EQ(asks, (std::vector<std::string>{"offer/提供/日报/今天/写日报"}));
      // Each entry is the id, the skill's name and its folder relative to the plugins folder. The
      // slash at the end of the first path is kept, yet the name comes out as "daily-report" and
      // not empty.
      EXPECT_EQ(skills, (std::vector<std::string>{"offer/daily-report/offer/skills/daily-report/",
                                                  "offer/weekly/offer/skills\\nested\\weekly"}));
      ASSERT_EQ(host->records().enabled_drivers().size(), 1u);
      EXPECT_EQ(host->records().enabled_drivers()[0].spec.protocol, "p1");
      EXPECT_EQ(host->records().driver_spec("offer")->plugin_name, "提供");
      EXPECT_TRUE(host->lender().is_lent("lender", "ro"));
    }
  }
}

}  // namespace
