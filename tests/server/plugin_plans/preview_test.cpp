// Plugin plan previews through POST /api/plugins/plan on the real router and
// the real plan store, over real plugin folders and packages: installed
// plugins are written before the state is built, install sources beside them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/hash/sha256.hpp"
#include "core/record/write.hpp"
#include "plugins/host/plugin_host.hpp"
#include "plugins/registry/downloads.hpp"
#include "server/app_state.hpp"
#include "server/plans/plan_store.hpp"
#include "server/plugin_plans/preview.hpp"
#include "server/plugins_api/remote_change.hpp"
#include "server/routes/app_router.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"
#include "support/raw_zip.hpp"
#include "support/temp_dir.hpp"
#include "server/support/request_headers.hpp"
#include "server/support/error_body.hpp"
#include "server/support/skills_plugin.hpp"

namespace {

namespace fs = std::filesystem;
namespace registry = quarn_plugins::registry;
using halvane_test::HttpReply;
using ordered = nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Strings = std::vector<std::string>;

using halvane_test::kJson;
using halvane_test::kSkill;
// Expected word for word as the first warning of a plugin that has a program to run. Skills-only
// installs in these tests expect an empty warning list instead.
const std::string kTrial =
    "确认后会先在隔离目录里试跑一次插件程序（握手、列工具），试跑不过就不装；插件程序会在这台电脑上运行";

using halvane_test::skills_manifest;

// Each test gets its own folder, state and server. plan() returns the raw reply for tests that
// check the status or a refusal, while install() is the short way for previews that must answer
// 200, which includes blocked ones.
class PluginPlans : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed: "notes" 1.2.0 with a kept 1.1.0, and "solo" without one.
    dir_.write("data/plugins/notes/plugin.json", skills_manifest("notes", "1.2.0"));
    dir_.write("data/plugins/notes/skills/daily/SKILL.md", kSkill);
    // The kept version lies under .prev by plugin id. It is the only source of the 1.1.0 that the
    // rollback test expects, and "solo" has no such folder, so its rollback must be blocked.
    dir_.write("data/plugins/.prev/notes/plugin.json", skills_manifest("notes", "1.1.0"));
    // One quick question and neither skills nor a program, so an uninstall of "solo" has no skills
    // to warn about.
    dir_.write("data/plugins/solo/plugin.json",
               R"({"id":"solo","name":"独行","description":"d","version":"0.3.0",)"
               R"("provides":{"ask":[{"title":"问","prompt":"p"}]}})");
    start();
  }

  // Also serves as a restart in the middle of a test: the folder on disk stays as it is while
  // everything held in memory is built anew. The old server is destroyed before the state is
  // replaced, so it no longer answers requests by then.
  void start() {
    server_.reset();
    state_ = halvane_test::make_app_state(dir_);
    server_ = std::make_unique<halvane_test::TestServer>(halvane::routes::app_service(state_));
  }

  // A new client is made per call and asks for the current port, so the helper keeps working after
  // start() has replaced the server. The status is left to the caller.
  HttpReply plan(const nlohmann::json& body, Headers headers = kJson) {
    halvane_test::TestClient client(server_->port());
    return client.request("POST", "/api/plugins/plan", std::move(headers), body.dump());
  }

  // The reply of an install of `path`, which must answer 200.
  ordered install(const std::string& path) {
    const auto r = plan({{"action", "install"}, {"path", path}});
    // gtest's ASSERT macros need a function that returns void, so a wrong status is only recorded
    // here. The body is then not parsed, since an error body may be plain text, and the caller
    // gets an empty object.
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.status == 200u ? ordered::parse(r.body) : ordered::object();
  }

  // A plugin folder below the work folder.
  std::string source(std::string_view name, std::string_view manifest,
                     std::vector<std::pair<std::string, std::string>> files = {}) {
    // Two calls with the same name write into the same folder, so tests that loop over rows give
    // each row its own name. An empty manifest means that no plugin.json is written at all.
    const std::string rel = "work/" + std::string(name);
    if (!manifest.empty()) dir_.write(rel + "/plugin.json", manifest);
    for (const auto& [file, text] : files) dir_.write(rel + "/" + file, text);
    return (dir_.root() / rel).string();
  }

  [[nodiscard]] fs::path plugins_dir() const { return state_->plugins->paths().plugins_dir; }

  // With the error_code overload a folder that does not exist gives an iterator already at its
  // end. "Never created" and "created but empty" therefore both count as 0.
  [[nodiscard]] std::size_t pending_files() const {
    std::error_code ec;
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.data_dir() / "pending-plans", ec))
      ++n;
    return n;
  }

  // Members are destroyed in reverse order: the server first, then this handle on the state, and
  // the folder last. Keep the folder declared first so that it outlives what works on its files.
  halvane_test::TempDir dir_;
  std::shared_ptr<halvane::AppState> state_;
  std::unique_ptr<halvane_test::TestServer> server_;
};

// The message of a JSON error reply; the body itself when it is text (the
// body reader's rejection).
using halvane_test::error_of;

// Covers requests that get an error status instead of a preview. A blocked preview is something
// else: it answers 200 with a reason, as later tests show.
TEST_F(PluginPlans, RefusalsBeforeAnyPreview) {
  struct Row {
    const char* name;
    std::string body;
    Headers headers;
    unsigned status;
    std::string error;  // for the body rejection, a part of it
  };
  const Headers remote{{"Host", "192.168.1.20:8620"}, {"Content-Type", "application/json"}};
  // The remote rows pin the order of the checks. A remote request without an action gets 422, so
  // the body is read first; a remote "Install" gets 403 and not the 400 of an unknown word, so the
  // caller is judged before the action. Words are matched by case, and a refused path is quoted
  // with its blanks, although an accepted one is stored trimmed.
  const std::vector<Row> rows = {
      {"a word in another case", R"({"action":"Install","path":"/x"})", kJson, 400,
       "不支持的动作：Install"},
      {"an empty word", R"({"action":""})", kJson, 400, "不支持的动作："},
      {"install without path", R"({"action":"install"})", kJson, 400,
       "缺少 path（插件开发目录或 .zip 的绝对路径）"},
      {"a relative path, quoted as sent", R"({"action":"install","path":" rel/dir "})", kJson,
       400, "path 要写绝对路径（服务所在电脑上的路径）： rel/dir "},
      {"a missing source", R"({"action":"install","path":"/no/such/dir"})", kJson, 400,
       "找不到插件来源：/no/such/dir: No such file or directory"},
      {"rollback of an unknown id", R"({"action":"rollback","id":"x"})", kJson, 400,
       "没有装插件「x」"},
      {"uninstall of an unknown id", R"({"action":"uninstall","id":"x"})", kJson, 400,
       "没有装插件「x」"},
      {"a remote caller, even with a bad word", R"({"action":"Install"})", remote, 403,
       std::string(halvane::plugins_api::kRemoteChangeRefusal)},
      {"a remote caller with a missing action", R"({"id":"x"})", remote, 422,
       "missing field `action`"},
      {"no action", R"({"path":"/x"})", kJson, 422, "missing field `action`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    halvane_test::TestClient client(server_->port());
    const auto r = client.request("POST", "/api/plugins/plan", row.headers, row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.status == 422) {
      // The text around the field message belongs to the body reader, so a 422 is searched for the
      // part that matters. The other refusals are compared whole.
      EXPECT_NE(error_of(r).find(row.error), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(error_of(r), row.error);
    }
  }
  // The store is shared by all rows, so one look at the end shows that none of them left a plan
  // behind.
  EXPECT_EQ(state_->plans->size(), 0u);
}

// The whole record of a declarative install: its key order, the trimmed path
// in the stored action and the impact, and no file for the plan.
TEST_F(PluginPlans, ASkillsOnlyInstallIsExecutableAndHeldInMemoryOnly) {
  const std::string dir = source("memo", skills_manifest("memo", "0.1.0"),
                                 {{"skills/daily/SKILL.md", kSkill}});
  // The blanks around the path are deliberate: the source in the impact and the path in the held
  // action must both equal `dir` without them.
  const auto r = plan({{"action", "install"}, {"path", " " + dir + " "}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const ordered reply = ordered::parse(r.body);
  // ordered_json keeps the keys in the order of the reply text, so comparing the lists catches a
  // moved key as well as an added or a lost one.
  Strings keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Strings{"plan_id", "action", "executable", "blocked", "requires_confirmation",
                           "summary", "warnings", "errors", "impact", "expires_in_sec",
                           "changes"}));
  EXPECT_EQ(reply["changes"], ordered::array({"插件「笔记」版本：（未安装） → 0.1.0"}));
  EXPECT_EQ(reply["action"], "install_plugin");
  EXPECT_EQ(reply["executable"], true);
  EXPECT_EQ(reply["blocked"], false);
  EXPECT_EQ(reply["summary"], "安装插件「笔记」0.1.0；声明式插件，不跑程序；带 1 项技能");
  EXPECT_EQ(reply["warnings"], ordered::array());
  EXPECT_EQ(reply["errors"], ordered::array());
  // 24 hours: 24 * 60 * 60 = 86400 seconds.
  EXPECT_EQ(reply["expires_in_sec"], 86400);
  // The folder holds exactly the manifest and one SKILL.md, hence the sum of two sizes here and
  // "files" 2 below.
  const std::uint64_t bytes = skills_manifest("memo", "0.1.0").size() + kSkill.size();
  // Objects of ordered_json are equal only if their keys also come in the same order, so the
  // alphabetical order here is part of the check. "from_version" is null and "mode" is "install"
  // because no "memo" is installed. Braces around a single string, as for "skills", build an array
  // of one.
  const ordered impact = {
      {"ask", ordered::array()},
      {"bytes", bytes},
      {"data_access", ordered::array()},
      {"declared_tools", ordered::array()},
      {"files", 2},
      {"from_version", nullptr},
      {"install_dir", (plugins_dir() / "memo").string()},
      {"keeps_state", true},
      {"mode", "install"},
      {"plugin", {{"description", "记笔记"}, {"id", "memo"}, {"name", "笔记"}, {"version", "0.1.0"}}},
      {"registry", nullptr},
      {"requires", ordered::array()},
      {"rollback", "升级前的版本留在 .prev，可在插件页或 quarn_plugin_toggle(op=rollback) 回退"},
      {"run_command", nullptr},
      {"skills", {"skills/daily"}},
      {"source", dir},
      {"tessaly", nullptr},
      {"tools", ordered::array()},
      {"ui", nullptr}};
  EXPECT_EQ(reply["impact"], impact);

  const std::string id = reply["plan_id"];
  // Must hold before the lookup below, because at() throws for an id that the store does not know.
  ASSERT_EQ(state_->plans->kind_of(id), halvane::plans::PlanKind::plugin);
  {
    // `held` is a copy of the entry and shares ownership of the action, which keeps the raw
    // pointers taken below valid. The block ends before start(), so nothing from the old store is
    // still held then.
    const auto held = state_->plans->snapshot().at(id);
    EXPECT_EQ(held.action_label, "install_plugin");
    const auto& plugin = std::get<std::shared_ptr<const halvane::plans::PluginPlan>>(held.action);
    // The store knows the plan only by its base type, so the cast is what shows that the preview's
    // own action type was stored. The variant inside it then tells an install from the other
    // changes.
    const auto* action = dynamic_cast<const halvane::plugin_plans::PluginPlanAction*>(plugin.get());
    ASSERT_NE(action, nullptr);
    const auto* kept = std::get_if<halvane::plugin_plans::PluginPlanAction::Install>(&action->change);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->path, dir);
    EXPECT_EQ(kept->id, "memo");
    // Only the length is pinned here, not the value.
    EXPECT_EQ(kept->fingerprint.size(), 64u);
  }
  EXPECT_EQ(pending_files(), 0u);
  // The state is rebuilt over the same folder. An id unknown afterwards, together with the zero
  // files counted before, shows that the plan lived in memory alone.
  start();
  EXPECT_FALSE(state_->plans->holds(id));
}

TEST_F(PluginPlans, AFolderWithoutManifestIsBlockedWithItsReportOnly) {
  // The readme makes the folder exist. Without it the path would not be found and the request
  // would be refused with 400, which is a different case.
  const std::string dir = source("empty", "", {{"readme.txt", "x"}});
  const auto r = plan({{"action", "install"}, {"path", dir}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const ordered reply = ordered::parse(r.body);
  // A blocked preview offers nothing to confirm, so it has neither an id nor a lifetime, and the
  // store stays empty.
  EXPECT_FALSE(reply.contains("plan_id"));
  EXPECT_FALSE(reply.contains("expires_in_sec"));
  EXPECT_EQ(reply["blocked"], true);
  EXPECT_TRUE(reply["summary"].get<std::string>().starts_with("插件校验没过：")) << r.body;
  // The usual impact fields are absent: the report of the failed validation is the only key.
  ASSERT_EQ(reply["impact"].size(), 1u) << r.body;
  EXPECT_EQ(reply["impact"]["validation"]["ok"], false);
  EXPECT_EQ(state_->plans->size(), 0u);
}

// A program plugin is described, never started: its program would leave the
// marker file.
TEST_F(PluginPlans, AProgramPluginIsDescribedWithoutRunningIt) {
  // The full path of the marker is written into main.py, so the file would appear here whichever
  // working directory the program was started in.
  const fs::path marker = dir_.root() / "ran";
  const std::string dir = source(
      "prog",
      R"({"id":"prog","name":"程序","description":"d","version":"1.0.0",)"
      R"("run":{"command":"python3","args":["main.py"]},"requires":["python3"],)"
      R"("tools":["read_a","write_b"],)"
      R"("data_access":["alarms","tags"]})",
      {{"main.py", fmt::format("open('{}', 'w').write('ran')\n", marker.string())}});
  const ordered reply = install(dir);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(reply["executable"], true) << reply.dump();
  // The command and its arguments are joined with blanks: "python3" and ["main.py"] give `python3
  // main.py`. The tool count of 2 is taken from the manifest.
  EXPECT_EQ(reply["summary"],
            "安装插件「程序」1.0.0；将在插件目录里运行 `python3 main.py`；"
            "声明了 2 个工具（确认后先隔离试跑，只读的才默认借给 AI）");
  // Both the texts and their order are pinned: the trial run comes first, then the data access
  // with its kinds given by label.
  EXPECT_EQ(reply["warnings"],
            (ordered{kTrial,
                  "插件申请只读读取：报警、点表。运行时会拿到本机接口地址（第一批还没有令牌校验，"
                  "靠说明书声明和这次确认把关）"}));
  // "declared_tools" repeats what the manifest claims. "tools" stays empty even so, because the
  // preview never asks the program for its list.
  EXPECT_EQ(reply["impact"]["declared_tools"], (ordered{"read_a", "write_b"}));
  EXPECT_EQ(reply["impact"]["tools"], ordered::array());
  EXPECT_EQ(reply["impact"]["run_command"], "python3 main.py");
  EXPECT_EQ(reply["impact"]["data_access"],
            (ordered{{{"kind", "alarms"}, {"label", "报警"}}, {{"kind", "tags"}, {"label", "点表"}}}));
}

TEST_F(PluginPlans, VersionsAgainstTheInstalledPlugin) {
  struct Row {
    const char* version;
    std::string summary;
    Strings warnings;
  };
  // The installed version is 1.2.0 in each row. Higher, equal and lower versions all count as an
  // "upgrade" in mode and summary; only the warnings tell them apart, with none for 1.3.0, a
  // reinstall note for 1.2.0 and a downgrade note for 1.0.0.
  const Row rows[] = {
      {"1.3.0", "升级插件「笔记」1.2.0 → 1.3.0；声明式插件，不跑程序；带 1 项技能", {}},
      {"1.2.0", "升级插件「笔记」1.2.0 → 1.2.0；声明式插件，不跑程序；带 1 项技能",
       {"版本号没变（1.2.0），会覆盖重装；上一版仍会留一份可回退"}},
      {"1.0.0", "升级插件「笔记」1.2.0 → 1.0.0；声明式插件，不跑程序；带 1 项技能",
       {"这是降级：1.2.0 → 1.0.0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    // The folder name differs per row while the id in the manifest stays "notes". The match with
    // the installed plugin thus goes by id and not by folder.
    const std::string dir = source(fmt::format("notes-{}", row.version),
                                   skills_manifest("notes", row.version),
                                   {{"skills/daily/SKILL.md", kSkill}});
    const ordered reply = install(dir);
    EXPECT_EQ(reply["executable"], true);
    EXPECT_EQ(reply["summary"], row.summary);
    // The conversion turns an empty vector into an empty array and not null, so the first row
    // compares correctly.
    EXPECT_EQ(reply["warnings"], ordered(row.warnings));
    EXPECT_EQ(reply["impact"]["mode"], "upgrade");
    // Still 1.2.0 in the later rows, which also shows that the earlier previews installed nothing.
    EXPECT_EQ(reply["impact"]["from_version"], "1.2.0");
  }
}

TEST_F(PluginPlans, TessalyManifestsSayWhatTheyBringAndWhatIsIgnored) {
  // The tool names are part of the text, in manifest order, so this matches only the row that
  // declares get_weather and get_rain.
  const std::string lending =
      "说明书里默认借出的工具（get_weather、get_rain）不照搬：默认只借只读的，其余要你在插件详情里勾";
  const std::string watch = "这些能力在 QUARN 里不生效：定时查看（watch）：QUARN 没有语音播报，不会定时调用";
  struct Row {
    const char* name;
    std::string extra;
    std::string line;  // empty: no service line
    bool lending;
    bool watch;
  };
  // Each `extra` starts with a comma because it is spliced into a manifest that is still open; the
  // closing brace is added when the folder is written.
  const Row rows[] = {
      {"a service started with the plugin",
       R"(,"service":{"command":"svc","args":["-p","1"],"label":"天气服务"})",
       "带后台服务 `svc -p 1`，装好后随 QUARN 一起启停", false, false},
      {"a service not started",
       R"(,"service":{"command":"svc","label":"天气服务","autostart":false})",
       "带后台服务 `svc`（说明书写了不自动启动，QUARN 不会拉起它）", false, false},
      {"watch", R"(,"watch":{"every":60})", "", false, true},
      {"foreign tools", R"(,"tools":["get_weather","get_rain"])", "", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's index names the folder, ts-0 to ts-3. The pointer difference works only because
    // the loop variable is a reference into `rows`; a copy would have an unrelated address.
    const std::string dir = source(
        std::string("ts-") + std::to_string(&row - rows),
        R"({"id":"weather","name":"天气","version":"1.0.0","run":{"command":"python3","args":["main.py"]})" +
            row.extra + "}",
        {{"main.py", ""}});
    const ordered reply = install(dir);
    const std::string summary = reply["summary"];
    const Strings warnings = reply["warnings"];
    // Looks for one exact warning in the list, since a plugin with a program may carry others next
    // to it.
    const auto has = [&](const std::string& w) {
      return std::find(warnings.begin(), warnings.end(), w) != warnings.end();
    };
    // The phrase shared by both service lines is searched for, so a row without a service fails if
    // any such line turns up. The exact wording is checked only where one is expected.
    EXPECT_EQ(summary.find("带后台服务") != std::string::npos, !row.line.empty()) << summary;
    if (!row.line.empty()) {
      EXPECT_NE(summary.find(row.line), std::string::npos) << summary;
    }
    EXPECT_EQ(has(lending), row.lending) << reply.dump();
    EXPECT_EQ(has(watch), row.watch) << reply.dump();
    const ordered& tessaly = reply["impact"]["tessaly"];
    ASSERT_TRUE(tessaly.is_object()) << reply.dump();
    // A service that is not started automatically is still reported as an object; autostart
    // changes only the wording of the summary.
    EXPECT_EQ(tessaly["service"].is_object(), !row.line.empty());
    if (row.lending) {
      // The tools are still listed as declared although the warning says that the manifest's
      // lending is not taken over.
      EXPECT_EQ(reply["impact"]["declared_tools"], (ordered{"get_weather", "get_rain"}));
    }
  }
}

// Packages in the download folder are judged by their record.
TEST_F(PluginPlans, DownloadedPackagesAreCheckedAgainstTheirRecord) {
  const fs::path folder = state_->plugins->paths().registry_download_dir();
  // SetUp does not write this folder, and an ofstream does not create directories.
  fs::create_directories(folder);
  // One archive serves both packages, and its manifest says 1.0.0.
  const std::string zip = halvane_test::raw_zip(
      {{"plugin.json", skills_manifest("pk", "1.0.0")}, {"skills/daily/SKILL.md", kSkill}});
  // Writes a package and its record side by side. Hash and size are computed from the real bytes
  // and fit in both calls, so the version in the record is the only thing that can disagree.
  const auto place = [&](const std::string& name, const std::string& version) {
    const fs::path package = folder / name;
    // The temporary stream is closed at the end of the statement, so the package is complete on
    // disk before a request reads it.
    std::ofstream(package, std::ios::binary) << zip;
    const registry::DownloadMeta meta{.source_id = "src-0123456789",
                                      .source_name = "mine",
                                      .index_url = "http://192.168.1.5/index.json",
                                      .zip_url = "http://192.168.1.5/pk.zip",
                                      .plugin_id = "pk",
                                      .version = version,
                                      .sha256 = quarn_core::hash::sha256_hex(zip),
                                      .size = zip.size(),
                                      .insecure = true};
    std::ofstream(registry::sidecar(package), std::ios::binary)
        << quarn_core::record::to_pretty(meta);
    return package.string();
  };
  const std::string insecure =
      "订阅源「mine」用的是未加密的内网地址（http）：SHA-256 只能证明压缩包和清单一致，"
      "清单本身可能在路上被换掉；只在信得过的内网用";

  // The record says 1.1.0 and the archive 1.0.0. The file name agrees with the record, yet the
  // install is blocked with a 200 reply and without a plan.
  const ordered mismatch = install(place("pk-1.1.0-20260101000000.zip", "1.1.0"));
  EXPECT_EQ(mismatch["blocked"], true);
  EXPECT_EQ(mismatch["summary"],
            "不能安装：订阅源清单写的是 pk 1.1.0，压缩包里实际是 pk 1.0.0，对不上，不装");
  EXPECT_FALSE(mismatch.contains("plan_id"));

  const ordered good = install(place("pk-1.0.0-20260101000000.zip", "1.0.0"));
  EXPECT_EQ(good["executable"], true) << good.dump();
  EXPECT_EQ(good["summary"],
            "安装插件「笔记」1.0.0；声明式插件，不跑程序；带 1 项技能；"
            "来自订阅源「mine」，SHA-256 已核对");
  // Braces around one string build an array of one, so this also shows that the warning about
  // plain http is the only one.
  EXPECT_EQ(good["warnings"], (ordered{insecure}));
  // For a recorded package the source is the subscription's name and the download address from the
  // record, not the local file path.
  EXPECT_EQ(good["impact"]["source"], "订阅源「mine」http://192.168.1.5/pk.zip");
  EXPECT_EQ(good["impact"]["registry"]["plugin_id"], "pk");
  EXPECT_EQ(good["impact"]["registry"]["insecure"], true);

  // The same package elsewhere has no record: a plain install of a file.
  const fs::path copy = dir_.root() / "pk.zip";
  // Only the archive is copied, not its record, so the same bytes lose both the registry details
  // and the http warning.
  fs::copy_file(folder / "pk-1.0.0-20260101000000.zip", copy);
  const ordered plain = install(copy.string());
  EXPECT_EQ(plain["impact"]["registry"], nullptr);
  EXPECT_EQ(plain["impact"]["source"], copy.string());
  EXPECT_EQ(plain["warnings"], ordered::array());
}

TEST_F(PluginPlans, RollbackAndUninstall) {
  // An installed plugin without a kept version gives a blocked preview with status 200, whereas an
  // id that is not installed is refused with 400.
  const auto rollback_solo = plan({{"action", "rollback"}, {"id", "solo"}});
  ASSERT_EQ(rollback_solo.status, 200u) << rollback_solo.body;
  const ordered blocked = ordered::parse(rollback_solo.body);
  EXPECT_EQ(blocked["blocked"], true);
  EXPECT_EQ(blocked["summary"], "插件「独行」没有上一版可回退");
  EXPECT_EQ(blocked["errors"], (ordered{"没有上一版"}));
  EXPECT_EQ(blocked["impact"], (ordered{{"id", "solo"}}));
  EXPECT_FALSE(blocked.contains("plan_id"));

  const ordered back = ordered::parse(plan({{"action", "rollback"}, {"id", "notes"}}).body);
  EXPECT_EQ(back["action"], "rollback_plugin");
  EXPECT_EQ(back["executable"], true);
  EXPECT_EQ(back["summary"],
            "把插件「笔记」从 1.2.0 回退到 1.1.0（插件 state 数据保留；再回退一次就换回来）");
  EXPECT_EQ(back["impact"], (ordered{{"from_version", "1.2.0"},
                                  {"id", "notes"},
                                  {"name", "笔记"},
                                  {"to_version", "1.1.0"}}));

  // Planning the rollback changed nothing on disk, so the uninstall still speaks of 1.2.0.
  const ordered gone = ordered::parse(plan({{"action", "uninstall"}, {"id", "notes"}}).body);
  EXPECT_EQ(gone["action"], "uninstall_plugin");
  EXPECT_EQ(gone["executable"], true);
  EXPECT_EQ(gone["summary"],
            "卸载插件「笔记」1.2.0：停掉进程，文件（含 state 数据和上一版）挪进 plugins/.trash，"
            "它的工具、技能、快捷问随之消失");
  // Expected for "notes", which brings a skill. "solo" has none, and its uninstall below must come
  // without warnings.
  EXPECT_EQ(gone["warnings"],
            (ordered{"已同步到 AI 助手的插件技能，要在 AI 助手页点一次「更新」才会清掉"}));
  EXPECT_EQ(gone["impact"], (ordered{{"id", "notes"},
                                  {"name", "笔记"},
                                  {"skills", {"skills/daily"}},
                                  {"tools", ordered::array()},
                                  {"trash_dir", (plugins_dir() / ".trash").string()},
                                  {"version", "1.2.0"}}));
  const ordered solo = ordered::parse(plan({{"action", "uninstall"}, {"id", "solo"}}).body);
  EXPECT_EQ(solo["warnings"], ordered::array());
  // The rollback of "notes" and the uninstalls of "notes" and "solo" make three; the blocked
  // rollback of "solo" is not stored. Two plans for the same plugin may wait side by side.
  EXPECT_EQ(state_->plans->size(), 3u);
  // Rollback and uninstall plans leave no file either, just like the install plan.
  EXPECT_EQ(pending_files(), 0u);
}

}  // namespace
