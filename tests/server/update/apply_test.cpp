// Installing a newer release: the request's refusals, the task's checks of
// the manifest and the package, the hand-over to the script and the watch
// over it. The release server is the scripted loopback fake; the installed
// program is a temporary folder; the server the script stops is a dummy.

#include "server/update/apply.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/fs/read_file.hpp"
#include "core/hash/sha256.hpp"
#include "server/logging/init.hpp"
#include "server/routes/app_router.hpp"
#include "server/support/router_harness.hpp"
#include "server/update/apply_fixture.hpp"
#include "server/update/release_fixture.hpp"
#include "support/app/make_app_state.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"
#include "server/support/error_body.hpp"
#include "server/update/apply_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace update = halvane::update;
using halvane_test::ScriptedReply;
using namespace std::chrono_literals;

// The tests build an Install, publish a package with a matching signed manifest, and drive
// accept_apply and then apply_task until the task returns. They compare the stage texts collected
// through on_stage, the final status and the files left in the updates and install folders. The
// backup a test passes in decides where an acceptable package ends: a failing one stops it just
// before the hand-over, a succeeding one lets the script run. The endpoint tests reach the same
// state through HTTP, where the reply comes back before the task has ended and the outcome has to
// be polled for.
const std::string kGood = halvane_test::version_program("halvane 0.3.0");

using halvane_test::read;

// What the release server's manifest says of the package.
struct Published {
  // The defaults describe a manifest that fits the package, so a row overrides just the field it
  // wants to be wrong.
  std::string version = "0.3.0";
  std::string key = std::string(update::linux_platform_key());
  std::optional<std::string> url{};     // the fake's /pkg.zip when none
  std::optional<std::string> sha256{};  // the package's when none
  // An explicit 0 is kept, since value_or replaces an empty optional and not a zero; that is how a
  // row publishes a size of 0.
  std::optional<std::uint64_t> size{};  // the package's when none
};

// Member order matters: root, updates and exe are initialised from members above them, and tmp,
// declared first, is destroyed last. The state from make() keeps the clock's address and lambdas
// that capture this, so an Install has to outlive the state built from it.
struct Install {
  halvane_test::TempDir tmp;
  halvane_test::ManualClock clock;
  halvane_test::ReleaseServer server;
  halvane_test::DummyServer dummy;
  // Resolved so that install carries no symbolic link; the script's arguments are later compared
  // with it as text.
  const fs::path root = fs::canonical(tmp.root());
  const fs::path install = root / "opt/Halvane";
  const fs::path updates = tmp.data_dir() / "updates";
  update::LinuxLayerSetup layer;
  // Present though empty: it is the variable's presence that turns reopening off, whatever its
  // value.
  std::map<std::string, std::string> env{{"QUARN_UPDATE_NO_REOPEN", ""}};
  quarn_platform::ExePath exe = install / "halvane-bin";
  // Guards stages, which on_stage may append to from whichever thread runs the task while seen()
  // copies it.
  std::mutex mutex;
  std::vector<std::string> stages;

  Install() {
    tmp.write("opt/Halvane/halvane-bin", "old");
    // The marker file makes the folder count as an installation; without it the program would pass
    // for a development run.
    tmp.write("opt/Halvane/.halvane-install", "0.2.0\n");
    // Cuts off the trial program that sleeps for 30 seconds; that row's expected text names this
    // one second.
    layer.limits.trial = 1s;
    layer.proc = root / "proc";
    // A fixed parent whose name is looked up in the fake proc tree. With bash in proc/4242/comm it
    // does not count as the launcher; a test rewrites that file to change this.
    layer.parent_pid = [] { return 4242; };
    // The script is given this pid as the server to stop, so it ends the dummy and not the test
    // process.
    layer.server_pid = dummy.pid();
    layer.work_dir = tmp.work();
    layer.arguments = std::vector<std::string>{"--port", "8620"};
    tmp.write("proc/4242/comm", "bash\n");
  }

  // Serves the package at /pkg.zip and a manifest whose address, digest and size come from the
  // package unless p overrides them. Calling it again on the same Install replaces both, as the
  // endpoint test does between two installs.
  void publish(const std::string& package, const Published& p = {}) {
    ScriptedReply reply;
    reply.body = package;
    server.gateway.set_default("/pkg.zip", reply);
    // Doubled braces are fmt's escape for a literal brace. The five single pairs take version,
    // key, url, sha256 and size in that order, and size stands unquoted because it is a JSON
    // number.
    const std::string manifest = fmt::format(
        R"({{"schema":1,"version":"{}","notes":"n","platforms":{{"{}":{{"url":"{}","sha256":"{}","size":{}}}}}}})",
        p.version, p.key, p.url.value_or(server.gateway.base_url() + "/pkg.zip"),
        p.sha256.value_or(quarn_core::hash::sha256_hex(package)), p.size.value_or(package.size()));
    server.publish(manifest);
  }

  // Builds the state from the fields as they are at the call, so a test has to change exe, env or
  // layer before it.
  std::shared_ptr<update::UpdateState> make() {
    update::UpdateSetup setup;
    setup.data_dir = tmp.data_dir();
    setup.exe = exe;
    setup.layer = update::linux_install_layer(layer);
    // The key list is moved into the fetch, so it is built anew on each call; that lets one state
    // run a second install.
    setup.fetch = [this] {
      std::vector<std::string> keys{server.key.public_hex()};
      return update::fetch_release_manifest(std::move(keys), server.setup());
    };
    setup.clock = &clock;
    // The published version is judged against this one: 0.3.0 goes on, while 0.2.0 ends with the
    // already-newest text.
    setup.running_version = "0.2.0";
    setup.environment = quarn_platform::Environment::of(env);
    setup.watch_interval = 10ms;
    setup.on_stage = [this](std::string_view stage) {
      const std::lock_guard lock(mutex);
      stages.emplace_back(stage);
    };
    return std::make_shared<update::UpdateState>(std::move(setup));
  }

  std::vector<std::string> seen() {
    const std::lock_guard lock(mutex);
    return stages;
  }
};

// Turns a fixed result into the backup step: a failure ends the install at that stage, nullopt
// goes on without a backup name, and a string is the name that gets logged. The coroutine reads
// result from the lambda object, so that object must stay alive until the coroutine has finished.
update::PreupdateBackup backup_giving(quarn_core::Result<std::optional<std::string>> result) {
  return [result]() -> quarn_core::Async<quarn_core::Result<std::optional<std::string>>> {
    co_return result;
  };
}

// Accepts and runs one install to its end (a failure, or the script's end).
update::UpdateStatus run_install(const std::shared_ptr<update::UpdateState>& state,
                                 update::PreupdateBackup backup) {
  // A gtest ASSERT needs a function returning void, so a refusal is just recorded here and the
  // task runs all the same.
  const auto accepted = update::accept_apply(*state);
  EXPECT_TRUE(accepted) << accepted.error().joined();
  halvane_test::run_awaitable(update::apply_task(state, std::move(backup)));
  return state->status();
}

// The stages seen when unpacking or the trial run fails. A stage is reported on entering it, so
// the one that fails is the last in the list.
const std::vector<std::string> kToUnpack = {"准备升级", "核对新版清单", "下载新版", "解开并试跑新版"};
// One stage further. An install that gets here has passed the checks of the manifest, the
// download, the unpacking and the trial run.
const std::vector<std::string> kToBackup = {"准备升级", "核对新版清单", "下载新版", "解开并试跑新版",
                                            "升级前备份工程"};
// The install's own text in front, then the message of the failure handed to backup_giving. Rows
// with an acceptable package end with this instead of reaching the script.
constexpr const char* kStopAtBackup = "升级前备份工程失败，没升级: 备份停在这里";

// The backup fails in every row, so an acceptable package ends with an error as well and nothing
// is replaced. The stage list is what tells a passed check from a failed one.
TEST(UpdateApply, EachCheckOfTheManifestAndThePackageEndsTheInstallWithItsText) {
  const std::string good = halvane_test::release_zip(kGood);
  struct Row {
    const char* what;
    std::function<void(Install&)> arrange;
    std::vector<std::string> stages;
    std::string error;  // a leading '~' asks only that it holds the rest
  };
  const std::string key(update::linux_platform_key());
  // The rows also fix the limits: an installation is found three folders down but not four, a
  // digest matches in either letter case, and a size of 0 switches the comparison off. A size 10
  // bytes too small serves as the download's cap and stops it there, whereas a size one byte too
  // large is noticed when the finished download is compared.
  const std::vector<Row> rows = {
      {"no newer version", [&](Install& i) { i.publish(good, {.version = "0.2.0"}); },
       {"准备升级", "核对新版清单"}, "已经是最新版了（0.2.0）"},
      {"no package for this machine", [&](Install& i) { i.publish(good, {.key = "darwin-x86_64"}); },
       {"准备升级", "核对新版清单"}, "新版 0.3.0 没有这台机器（" + key + "）能用的安装包"},
      {"an address that does not parse", [&](Install& i) { i.publish(good, {.url = "not a url"}); },
       {"准备升级", "核对新版清单"}, "安装包地址不对：not a url"},
      {"a public plain-http address",
       [&](Install& i) { i.publish(good, {.url = "http://updates.halvane.invalid/p.zip"}); },
       {"准备升级", "核对新版清单"},
       "公网地址必须用 https；只有本机或内网地址（如 192.168.x.x、10.x.x.x）才允许 http"},
      {"a size of 0 takes any length", [&](Install& i) { i.publish(good, {.size = 0}); }, kToBackup,
       kStopAtBackup},
      {"a wrong size", [&](Install& i) { i.publish(good, {.size = good.size() + 1}); },
       {"准备升级", "核对新版清单", "下载新版"},
       fmt::format("下载的安装包大小（{}）和清单（{}）对不上，没升级", good.size(), good.size() + 1)},
      {"a package larger than its size stops at the cap",
       [&](Install& i) { i.publish(good, {.size = good.size() - 10}); },
       {"准备升级", "核对新版清单", "下载新版"}, "~太大（上限 " + std::to_string(good.size() - 10)},
      {"another digest", [&](Install& i) { i.publish(good, {.sha256 = std::string(64, 'a')}); },
       {"准备升级", "核对新版清单", "下载新版"}, "安装包的 SHA-256 和清单对不上（可能被篡改），没升级"},
      {"an upper-case digest",
       [&](Install& i) {
         std::string upper = quarn_core::hash::sha256_hex(good);
         // toupper is defined for unsigned char values and EOF, hence the cast before the call and
         // the one back after it.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         i.publish(good, {.sha256 = upper});
       },
       kToBackup, kStopAtBackup},
      {"the installation three folders down",
       [&](Install& i) { i.publish(halvane_test::release_zip(kGood, "a/b/c/")); }, kToBackup,
       kStopAtBackup},
      {"the installation four folders down",
       [&](Install& i) { i.publish(halvane_test::release_zip(kGood, "a/b/c/d/")); }, kToUnpack,
       "安装包里没找到 Halvane"},
      {"an unsafe entry",
       [&](Install& i) {
         // The good program is included so that the refusal can come only from the second entry.
         i.publish(halvane_test::raw_zip({halvane_test::zip_file("Halvane/halvane-bin", kGood,
                                                                 halvane_test::kUnixProgram),
                                          halvane_test::zip_file("../x", "x")}));
       },
       kToUnpack, "解开安装包失败：包里有不安全的路径（../x）"},
      {"a link out of the staging folder",
       [&](Install& i) {
         // The target counts from the link's own folder: from staging/Halvane three steps up pass
         // staging and updates and reach the data folder, so the link would point outside staging.
         i.publish(halvane_test::raw_zip({halvane_test::zip_file("Halvane/halvane-bin", kGood,
                                                                 halvane_test::kUnixProgram),
                                          halvane_test::zip_link("Halvane/etc", "../../../etc")}));
       },
       kToUnpack, "解开安装包失败：包里有不安全的路径（Halvane/etc）"},
      {"no program in the installation",
       [&](Install& i) {
         // The Halvane folder is there but holds no halvane-bin. The search therefore succeeds and
         // it is the trial run that fails, with a different text from the row four folders down.
         i.publish(halvane_test::raw_zip({halvane_test::zip_file("Halvane/readme", "x")}));
       },
       kToUnpack, "~新程序跑不起来："},
      {"the name before the version passes",
       [&](Install& i) { i.publish(halvane_test::release_zip(kGood)); }, kToBackup, kStopAtBackup},
      {"a letter glued to the version",
       [&](Install& i) {
         // The output contains 0.3.0, but the letter directly before it keeps it from counting; in
         // "halvane 0.3.0" a blank sets the version apart.
         i.publish(halvane_test::release_zip(halvane_test::version_program("v0.3.0")));
       },
       kToUnpack, "新程序版本对不上：期望 0.3.0，实际输出「v0.3.0」"},
      {"the right version with a failed exit",
       [&](Install& i) {
         // The printed version is right, yet exit code 1 alone fails the trial, with the same text
         // as a wrong version.
         i.publish(halvane_test::release_zip(halvane_test::version_program("halvane 0.3.0", 1)));
       },
       kToUnpack, "新程序版本对不上：期望 0.3.0，实际输出「halvane 0.3.0」"},
      {"a trial that never answers",
       [&](Install& i) { i.publish(halvane_test::release_zip("#!/bin/sh\nexec sleep 30\n")); },
       kToUnpack, "~: 子进程超过 1 秒没结束，已终止"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new Install for each row, so no stage, file or ended dummy carries over from the row
    // before.
    Install i;
    row.arrange(i);
    const auto state = i.make();
    const auto after = run_install(state, backup_giving(quarn_core::fail("备份停在这里")));
    EXPECT_EQ(i.seen(), row.stages);
    ASSERT_TRUE(after.error.has_value());
    // The mark is dropped and the rest searched for. It serves texts with a part that differs
    // between runs or is not fixed here, such as the package's address with its port.
    if (row.error.starts_with('~'))
      EXPECT_NE(after.error->find(row.error.substr(1)), std::string::npos) << *after.error;
    else
      EXPECT_EQ(*after.error, row.error);
    // A failure clears installing, stage and busy so that another install can be accepted; the
    // error is what remains to be read.
    EXPECT_FALSE(after.installing);
    EXPECT_EQ(after.stage, std::nullopt);
    EXPECT_FALSE(state->busy);
    // Nothing replaced, nothing handed over.
    EXPECT_EQ(read(i.install / "halvane-bin"), "old");
    // Both files belong to the hand-over after the backup, so an install that ends at the backup
    // or earlier must leave neither.
    EXPECT_FALSE(fs::exists(i.updates / "last.json"));
    EXPECT_FALSE(fs::exists(i.updates / "apply-linux.sh"));
    EXPECT_FALSE(i.dummy.ended());
  }
}

// Here the real script runs: it ends the dummy server, moves the old installation to
// backup/Halvane and puts the new one in its place. The files can be read without polling because
// run_install returns after the script's end.
TEST(UpdateApply, HandsOverToTheScriptWhichSwapsTheInstallation) {
  Install i;
  i.publish(halvane_test::release_zip(kGood));
  const auto state = i.make();
  // Has to exist before the install starts, since the backup's line is logged along the way.
  halvane_test::LogCapture log(halvane::logging::logger("halvane::update"));
  const auto after = run_install(state, backup_giving(std::optional<std::string>("pre.zip")));

  EXPECT_EQ(after.error, std::nullopt);
  EXPECT_TRUE(after.installing) << "a handed-over install resets nothing";
  EXPECT_EQ(after.stage, "替换程序，马上重启");
  // busy stays set after a successful hand-over, so no second install can start while this server
  // is about to be replaced.
  EXPECT_TRUE(state->busy);
  EXPECT_EQ(i.seen().back(), "替换程序，马上重启");
  // The time comes from the manual clock, which lets the whole text be compared. The result is
  // still pending after the swap, so neither the task nor the script settles it.
  EXPECT_EQ(read(i.updates / "last.json"),
            "{\n  \"from\": \"0.2.0\",\n  \"to\": \"0.3.0\",\n  \"at\": \"2026-01-01 08:00:00\",\n"
            "  \"result\": \"pending\"\n}");
  EXPECT_EQ(read(i.updates / "apply-linux.sh"), update::linux_script_text());
  EXPECT_TRUE(i.dummy.ended());
  EXPECT_EQ(read(i.install / "halvane-bin"), kGood);
  EXPECT_EQ(read(i.updates / "backup/Halvane/halvane-bin"), "old");
  const std::string applied = read(i.updates / "apply.log");
  EXPECT_NE(applied.find("开始升级："), std::string::npos) << applied;
  EXPECT_NE(applied.find("替换完成，旧版在 " + (i.updates / "backup/Halvane").string()),
            std::string::npos)
      << applied;
  EXPECT_EQ(log.messages(spdlog::level::info),
            (std::vector<std::string>{"升级前备份：pre.zip", "已发起升级到 0.3.0，服务即将重启"}));
}

// A recorder takes the shell's place, so the script's text is not executed. An exit while the
// server still runs counts as a failure even with status 0, because the swap cannot have happened.
TEST(UpdateApply, TheScriptIsStartedInItsOwnGroupWithTheArgumentsAndWatched) {
  struct Row {
    const char* what;
    // No value leaves the variable unset, while an empty string sets it to empty; the two give
    // opposite results for reopening.
    std::optional<std::string> no_reopen;
    std::string parent;
    // The parent's pid as text when its name is halvane-app, else an empty string.
    std::string launcher;
    std::string reopen;
  };
  const std::vector<Row> rows = {
      {"no reopen even when empty, a parent that is no launcher", "", "bash\n", "", "0"},
      {"reopen, the launcher as parent", std::nullopt, "halvane-app\n", "4242", "1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Install i;
    i.publish(halvane_test::release_zip(kGood));
    // The default environment holds this variable, so it has to go before the row decides whether
    // to set it.
    i.env.erase("QUARN_UPDATE_NO_REOPEN");
    if (row.no_reopen) i.env["QUARN_UPDATE_NO_REOPEN"] = *row.no_reopen;
    i.tmp.write("proc/4242/comm", row.parent);
    // A shell that records what it was given and ends at once, while the
    // server still runs.
    const fs::path record = i.root / "shell.txt";
    // The fifth field of /proc/$$/stat is the process group and $$ the shell's own pid; after them
    // comes one argument per line. This reads the real proc tree, not the fake one under root.
    // Counting fields by blanks works because the process name, fake-sh, holds none.
    i.layer.shell = i.tmp.write("fake-sh", "#!/bin/sh\n{ cut -d' ' -f5 /proc/$$/stat; echo $$; "
                                           "printf '%s\\n' \"$@\"; } > '" + record.string() + "'\n");
    // A file started through its #! line needs the execute bit.
    fs::permissions(i.layer.shell, fs::perms(0755));
    const auto state = i.make();
    const auto after = run_install(state, backup_giving(std::nullopt));

    const std::string log_path = (i.updates / "apply.log").string();
    EXPECT_EQ(after.error, "替换脚本提前退出（exit status: 0），没升级；详情见 " + log_path);
    EXPECT_FALSE(after.installing);
    EXPECT_EQ(after.stage, std::nullopt);
    EXPECT_FALSE(state->busy);

    std::vector<std::string> lines;
    std::string text = read(record);
    // Splits the record into lines. Each is expected to end in a newline, which cut, echo and
    // printf supply.
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    // The group and the pid come first, and begin() + 2 below needs both lines to be there. Equal
    // numbers mean that the process leads its group.
    ASSERT_GE(lines.size(), 2u) << text;
    EXPECT_EQ(lines[0], lines[1]) << "the script leads a process group of its own";
    const std::vector<std::string> args(lines.begin() + 2, lines.end());
    // The order is part of what the script relies on. An empty launcher still takes the sixth
    // place, so the reopen flag stays seventh and the work folder eighth, with the server's own
    // arguments after them.
    EXPECT_EQ(args, (std::vector<std::string>{(i.updates / "apply-linux.sh").string(),
                                              i.install.string(),
                                              (i.updates / "staging/Halvane").string(),
                                              (i.updates / "backup/Halvane").string(),
                                              std::to_string(i.dummy.pid()), row.launcher,
                                              row.reopen, i.tmp.work().string(), "--port", "8620"}));
    EXPECT_EQ(read(i.install / "halvane-bin"), "old");
  }
}

// --- the endpoint ----------------------------------------------------------

struct Served : Install {
  // Members are destroyed in reverse: first http, then app, then the Install with the clock and
  // folders they use.
  std::shared_ptr<halvane::AppState> app;
  std::unique_ptr<halvane_test::TestServer> http;

  // Kept apart from construction so that a test can change exe before make() builds the state from
  // it.
  void start() {
    app = halvane_test::make_app_state(tmp, {.clock = &clock});
    app->update = make();
    http = std::make_unique<halvane_test::TestServer>(halvane::routes::app_service(app));
  }
  halvane_test::HttpReply apply(std::string host = "127.0.0.1") {
    halvane_test::TestClient client(http->port());
    return client.request("POST", "/api/update/apply", {{"Host", host}}, "", false);
  }
  // Waits for an install that fails. After a hand-over installing stays set and this would run
  // into its time limit.
  bool ended() {
    return halvane_test::eventually_true([&] { return !app->update->status().installing; });
  }
};

using halvane_test::error_body;

TEST(UpdateApplyEndpoint, RefusesRemoteCallersDevelopmentRunsAndASecondInstall) {
  {
    Served s;
    // No marked installation surrounds this path, so the request is refused with 400 before a task
    // starts.
    s.exe = fs::path("/build/halvane-bin");
    s.start();
    const auto dev = s.apply();
    EXPECT_EQ(dev.status, 400u);
    EXPECT_EQ(dev.body, error_body("不是从 Halvane 应用里运行的（开发模式），不能在线升级"));
    // The same state answers 400 to a local caller and 403 to a remote one, so the caller is
    // checked first.
    const auto remote = s.apply("192.168.1.20:8620");
    EXPECT_EQ(remote.status, 403u);
    EXPECT_EQ(remote.body, error_body(update::kRemoteApply));
  }
  Served s;
  s.start();
  // Set by hand, which tests the refusal without a real install under way.
  s.app->update->busy = true;
  const auto busy = s.apply();
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(busy.body, error_body("已经在升级了"));
  const auto remote = s.apply("192.168.1.20:8620");
  EXPECT_EQ(remote.status, 403u) << "whatever the state";
  // Neither refusal led to a fetch from the release server.
  EXPECT_EQ(s.server.gateway.request_count(), 0u);
}

TEST(UpdateApplyEndpoint, AFailedInstallIsKeptUntilTheNextOneIsAccepted) {
  Served s;
  // The published version equals the running one. The request is still accepted with 202, since
  // the manifest is fetched by the task; the failure appears in the status afterwards.
  s.publish(halvane_test::release_zip(kGood), {.version = "0.2.0"});
  s.start();
  auto r = s.apply();
  ASSERT_EQ(r.status, 202u) << r.body;
  EXPECT_NE(r.body.find(R"("installing":true,)"), std::string::npos) << r.body;
  ASSERT_TRUE(s.ended());
  EXPECT_EQ(s.app->update->status().error, "已经是最新版了（0.2.0）");

  // The next one is accepted, clears the error, and runs into the real
  // pre-update backup, which cannot write its folder.
  s.publish(halvane_test::release_zip(kGood));
  s.tmp.write("data/backups", "a file where the folder belongs");
  r = s.apply();
  ASSERT_EQ(r.status, 202u) << r.body;
  EXPECT_NE(r.body.find(R"("error":null,)"), std::string::npos) << r.body;
  ASSERT_TRUE(s.ended());
  const auto after = s.app->update->status();
  ASSERT_TRUE(after.error.has_value());
  EXPECT_TRUE(after.error->starts_with("升级前备份工程失败，没升级: ")) << *after.error;
  EXPECT_FALSE(fs::exists(s.updates / "last.json"));
  EXPECT_FALSE(s.app->update->busy);
}

TEST(UpdateApplyEndpoint, AHandedOverInstallStaysBusy) {
  Served s;
  s.publish(halvane_test::release_zip(kGood));
  s.start();
  const auto r = s.apply();
  ASSERT_EQ(r.status, 202u) << r.body;
  // The stop and the swap happen in another process after the reply, so each is polled for.
  ASSERT_TRUE(halvane_test::eventually_true([&] { return s.dummy.ended(); }));
  ASSERT_TRUE(halvane_test::eventually_true(
      [&] { return read(s.install / "halvane-bin") == kGood; }));
  const auto after = s.app->update->status();
  EXPECT_EQ(after.error, std::nullopt);
  EXPECT_TRUE(after.installing);
  const auto again = s.apply();
  // An install already handed over refuses a second request just as one still in progress does.
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, error_body("已经在升级了"));
}

}  // namespace
