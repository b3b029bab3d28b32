// The start-or-attach sequence against a scripted probe and spawner: the
// texts it shows, what it starts, and how the state follows the child.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "core/json/reader.hpp"
#include "launcher/core/files.hpp"
#include "launcher/core/launcher.hpp"
#include "launcher/core/probe.hpp"
#include "launcher/core/texts.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quarn_launcher;
using quarn_core::json::Value;

// Dereferences the parse result directly, so it is only for text known to be valid JSON.
Value json(const char* text) { return *quarn_core::json::parse(text); }

// Stands in for the HTTP probe. The lock is there because the launcher may probe from its worker
// while the test reads the record.
class ScriptedProbe final : public HealthProbe {
 public:
  // Replies in order; after them, `fallback` for every call.
  void script(std::vector<std::optional<Value>> replies, std::optional<Value> fallback = {}) {
    const std::lock_guard lock(mutex_);
    // Replaces replies that are still queued, so a test can set a new script halfway. The recorded
    // bases are kept, so call counts run across scripts.
    replies_.assign(replies.begin(), replies.end());
    fallback_ = std::move(fallback);
  }
  std::optional<Value> probe(const std::string& base) override {
    const std::lock_guard lock(mutex_);
    // Recorded before the reply is chosen, so calls answered by the fallback count as well.
    bases_.push_back(base);
    if (replies_.empty()) return fallback_;
    auto reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }
  std::size_t calls() {
    const std::lock_guard lock(mutex_);
    return bases_.size();
  }
  std::vector<std::string> bases() {
    const std::lock_guard lock(mutex_);
    return bases_;
  }

 private:
  std::mutex mutex_;
  std::deque<std::optional<Value>> replies_;
  std::optional<Value> fallback_;
  std::vector<std::string> bases_;
};

// A child without a process: it runs until someone ends it, and it obeys terminate at once, so
// stopping never has to reach kill.
class FakeChild final : public ServerChild {
 public:
  explicit FakeChild(std::function<void(int)> on_exit) : on_exit_(std::move(on_exit)) {}
  pid_t pid() const override { return 4242; }
  bool running() const override { return running_.load(); }
  void terminate() override {
    // Counts requests, also those that arrive after the child has ended.
    ++terms;
    end(15);
  }
  void kill() override { end(9); }
  void end(int code) {
    // The exchange lets only the first end through, so the callback runs at most once even if
    // terminate and kill both arrive.
    if (running_.exchange(false) && on_exit_) on_exit_(code);
  }
  std::atomic<int> terms{0};

 private:
  std::atomic<bool> running_{true};
  std::function<void(int)> on_exit_;
};

// Records what would have been started. The children are shared with the launcher, so a test can
// end the very child the launcher holds.
class FakeSpawner final : public Spawner {
 public:
  quarn_core::Result<std::shared_ptr<ServerChild>> start(const SpawnRequest& request,
                                                         std::function<void(int)> on_exit) override {
    const std::lock_guard lock(mutex);
    // Recorded before the failure check, so a failed start still shows up as an attempt.
    started.push_back(request);
    if (failure) return quarn_core::fail(quarn_core::ErrorKind::unavailable, *failure);
    children.push_back(std::make_shared<FakeChild>(std::move(on_exit)));
    return children.back();
  }
  void start_detached(const SpawnRequest& request) override {
    const std::lock_guard lock(mutex);
    detached.push_back(request);
  }
  std::mutex mutex;
  std::optional<std::string> failure;
  std::vector<SpawnRequest> started;
  std::vector<SpawnRequest> detached;
  std::vector<std::shared_ptr<FakeChild>> children;
};

// Sleeping just moves the clock forward, so a wait of many polls passes at once while deadlines
// still expire as they should.
class InstantTiming final : public Timing {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep_for(std::chrono::milliseconds span) override {
    now_ += span;
    ++sleeps;
  }
  std::atomic<int> sleeps{0};

 private:
  std::chrono::steady_clock::time_point now_{};
};

// Keeps everything shown, in order, so tests can check passing texts as well as the last one. The
// lists have no lock, so the view must be called on the test's thread, where settle drains the
// main queue.
class RecordingView final : public LauncherView {
 public:
  void set_status(const std::string& text) override { statuses.push_back(text); }
  void show_splash(const std::string& html) override { splashes.push_back(html); }
  void load_route(const std::string& route) override { routes.push_back(route); }
  std::vector<std::string> statuses;
  std::vector<std::string> splashes;
  std::vector<std::string> routes;
};

// Wires a real Launcher, MainQueue and SerialWorker to the fakes. A test sets up files and
// scripts, calls launch and then reads the view, the spawner and the launcher's state.
class Sequence : public ::testing::Test {
 protected:
  Sequence() {
    // A stub that only has to exist and be executable; the fake spawner never runs it.
    tmp.write("app/halvane-bin", "#!/bin/sh\n");
    ::chmod((tmp.root() / "app" / "halvane-bin").c_str(), 0755);
    tmp.write("app/seed-screens/boiler/screen.json", "{}");
  }
  // Built on first use, so a test can first write the configuration, script the probe or remove
  // the program.
  Launcher& launcher() {
    if (!launcher_) {
      LauncherDeps deps;
      deps.env = quarn_platform::Environment::of(
          {{"QUARN_DATA_ROOT", root().string()}, {"HOME", tmp.home().string()}});
      deps.program_dir = tmp.root() / "app";
      // The launcher gets plain pointers to members of this fixture, so they have to outlive it.
      deps.files = &system_files();
      deps.probe = &probe;
      deps.spawner = &spawner;
      deps.timing = &timing;
      deps.main = &main;
      deps.worker = &worker;
      launcher_ = std::make_unique<Launcher>(std::move(deps), view);
    }
    return *launcher_;
  }
  // Work passes from the worker to the main queue and may come back, so one pass isn't enough.
  // Each round waits for the worker and then runs what it posted; four rounds cover the chains
  // used here.
  void settle() {
    for (int i = 0; i < 4; ++i) {
      worker.wait_idle();
      main.drain();
    }
  }
  void launch() {
    launcher().launch();
    settle();
  }
  std::filesystem::path root() const { return tmp.root() / "root"; }
  // Needs at least one status to have been shown, so call it after launch.
  const std::string& status() const { return view.statuses.back(); }
  // Looks at the latest splash only, and escapes the message first because the page holds it in
  // escaped form.
  bool splash_says(std::string_view message) const {
    return !view.splashes.empty() &&
           view.splashes.back().find(texts::html_escape(message)) != std::string::npos;
  }

  halvane_test::TempDir tmp;
  ScriptedProbe probe;
  FakeSpawner spawner;
  InstantTiming timing;
  MainQueue main;
  SerialWorker worker;
  RecordingView view;
  // Declared last so that it is destroyed first, while the queue, worker and fakes it points to
  // still exist.
  std::unique_ptr<Launcher> launcher_;
};

TEST_F(Sequence, AttachesToOurServerWithoutStartingOne) {
  // A single reply with no fallback: a second probe would get none, so this also shows that one
  // good answer is enough to attach.
  probe.script({json(R"({"name":"Halvane","version":"0.2.0","screen_count":4})")});
  launch();
  EXPECT_EQ(view.statuses.front(), "状态：正在启动服务…");
  EXPECT_TRUE(view.splashes.front().find("正在启动本地 QUARN 监控服务…") != std::string::npos);
  EXPECT_EQ(status(), "状态：已连接本机服务 v0.2.0（:8620 · 只读）");
  EXPECT_EQ(view.routes, std::vector<std::string>{"/"});
  EXPECT_EQ(probe.bases(), std::vector<std::string>{"http://127.0.0.1:8620"});
  EXPECT_TRUE(spawner.started.empty());
  // Ready but not owned is the attached state, the one in which quitting leaves the server
  // running.
  EXPECT_TRUE(launcher().state().server_ready);
  EXPECT_FALSE(launcher().state().owns_process);
  // The data root is prepared and seeded, and the command installation runs.
  EXPECT_TRUE(std::filesystem::exists(root() / "config.toml"));
  EXPECT_TRUE(std::filesystem::exists(root() / "data/project/screens/boiler/screen.json"));
  ASSERT_EQ(spawner.detached.size(), 1u);
  EXPECT_EQ(spawner.detached[0].args, (std::vector<std::string>{"install-cli", "--if-missing"}));
}

TEST_F(Sequence, AReplyWithoutVersionShowsADash) {
  // The name alone identifies the server, so a missing version must not prevent attaching.
  probe.script({json(R"({"name":"Halvane"})")});
  launch();
  EXPECT_EQ(status(), "状态：已连接本机服务 v-（:8620 · 只读）");
}

TEST_F(Sequence, AnotherProgramOnTheAddressMeansOurOwnServerStarts) {
  tmp.write("root/config.toml", "listen = \"0.0.0.0:8700\"\n");
  // The foreign name rejects attaching, so a child is started. The first poll then gets none and
  // the second succeeds. The count comes as the text "3" and must still be read as a number.
  probe.script({json(R"({"name":"Other"})"), std::nullopt,
                json(R"({"name":"Halvane","version":"1.2.0","screen_count":"3"})")});
  launch();
  ASSERT_EQ(spawner.started.size(), 1u);
  EXPECT_EQ(spawner.started[0].program, tmp.root() / "app" / "halvane-bin");
  EXPECT_EQ(spawner.started[0].args,
            (std::vector<std::string>{"--config", (root() / "config.toml").string()}));
  EXPECT_EQ(spawner.started[0].cwd, root());
  EXPECT_EQ(status(), "状态：运行中 v1.2.0（:8700 · 3 画面 · 只读）");
  EXPECT_EQ(view.routes, std::vector<std::string>{"/"});
  // A sleep follows a failed poll and not a successful one: one failure, one sleep.
  EXPECT_EQ(timing.sleeps.load(), 1);
  EXPECT_TRUE(launcher().state().owns_process);
  EXPECT_TRUE(launcher().state().server_ready);
  EXPECT_EQ(probe.bases().back(), "http://127.0.0.1:8700");
}

TEST_F(Sequence, ScreenCountIsANumberOrNumericTextElseZero) {
  const struct {
    const char* reply;
    const char* status;
  } cases[] = {
      {R"({"name":"Halvane","version":"1","screen_count":7})", "状态：运行中 v1（:8620 · 7 画面 · 只读）"},
      {R"({"name":"Halvane","version":"1","screen_count":"x"})", "状态：运行中 v1（:8620 · 0 画面 · 只读）"},
      {R"({"name":"Halvane","version":"1"})", "状态：运行中 v1（:8620 · 0 画面 · 只读）"},
  };
  // Checks the text functions directly, without a launch, so each form of the count is tested
  // apart from the sequence.
  for (const auto& c : cases) {
    EXPECT_EQ(texts::status_running(reply_version(json(c.reply)), 8620,
                                    reply_screen_count(json(c.reply))),
              c.status);
  }
  // The first empty reply prevents attaching, so the text for a server of our own is the one
  // shown.
  probe.script({std::nullopt, json(R"({"name":"Halvane","version":"1"})")});
  launch();
  EXPECT_EQ(status(), "状态：运行中 v1（:8620 · 0 画面 · 只读）");
}

TEST_F(Sequence, FortyEightFailedProbesTimeOutAndLeaveTheChildRunning) {
  launch();
  // With nothing scripted every probe fails: one to look for a running server, then 48 polls after
  // the start, each followed by a sleep.
  EXPECT_EQ(probe.calls(), 1u + 48u);
  EXPECT_EQ(timing.sleeps.load(), 48);
  EXPECT_EQ(status(), "状态：启动超时，请打开日志目录查看");
  EXPECT_TRUE(splash_says("本地服务端启动超时，请通过菜单打开 ~/.halvane 查看日志。"));
  ASSERT_EQ(spawner.children.size(), 1u);
  // A timeout ends only the waiting. The child may just be slow, so it gets no signal and its logs
  // can still be examined.
  EXPECT_TRUE(spawner.children[0]->running());
  EXPECT_EQ(spawner.children[0]->terms.load(), 0);
  EXPECT_FALSE(launcher().state().server_ready);
}

TEST_F(Sequence, AForeignAnswerAfterTheStartIsNotOurRunningServer) {
  // The fallback answers every probe with a valid reply under another name. If polling accepted
  // any reply, the launcher would load a stranger's page as its own.
  probe.script({}, json(R"({"name":"Other","version":"9"})"));
  launch();
  EXPECT_EQ(spawner.started.size(), 1u);
  EXPECT_EQ(status(), "状态：启动超时，请打开日志目录查看");
  EXPECT_TRUE(view.routes.empty());
  EXPECT_FALSE(launcher().state().server_ready);
}

TEST_F(Sequence, AMissingProgram) {
  std::filesystem::remove(tmp.root() / "app" / "halvane-bin");
  launch();
  EXPECT_EQ(status(), "状态：缺少内嵌服务端程序");
  EXPECT_TRUE(splash_says("缺少内嵌服务端程序，请重新安装应用。"));
  EXPECT_TRUE(spawner.started.empty());
  // The command installation is skipped too, as it would need the missing program.
  EXPECT_TRUE(spawner.detached.empty());
}

TEST_F(Sequence, ALaunchErrorIsShownInBothTextsEscapedOnTheSplash) {
  spawner.failure = "Exec format error <halvane-bin>";
  launch();
  // The status is plain text and shows the error as it is, while the splash is HTML. There the
  // angle brackets must be escaped, or the program name would vanish as an unknown tag.
  EXPECT_EQ(status(), "状态：启动失败（Exec format error <halvane-bin>）");
  ASSERT_FALSE(view.splashes.empty());
  EXPECT_NE(view.splashes.back().find("启动失败：Exec format error &lt;halvane-bin&gt;"), std::string::npos);
  EXPECT_EQ(view.splashes.back().find("<halvane-bin>"), std::string::npos);
  EXPECT_FALSE(launcher().state().owns_process);
}

TEST_F(Sequence, AnUnusableDataRootOrListenLineStartsNothing) {
  // A listen line without a usable address. The error quotes it, so its markup also tests the
  // escaping on the splash.
  tmp.write("root/config.toml", "listen = \"<i>nowhere</i>\"\n");
  launch();
  EXPECT_TRUE(status().starts_with("状态：启动失败（config.toml 第 1 行的 listen 无法读取"));
  EXPECT_NE(view.splashes.back().find("&lt;i&gt;nowhere&lt;/i&gt;"), std::string::npos);
  // Without an address there is nothing to ask, so the sequence ends before the first probe.
  EXPECT_EQ(probe.calls(), 0u);
  EXPECT_TRUE(spawner.started.empty());
}

TEST_F(Sequence, ADataRootThatIsAFileStartsNothing) {
  // Takes the place of the root folder, so the paths can't be prepared and the sequence stops
  // there.
  tmp.write("root", "a file");
  launch();
  EXPECT_TRUE(status().starts_with("状态：启动失败（数据目录不可用")) << status();
  EXPECT_TRUE(spawner.started.empty());
}

TEST_F(Sequence, TheChildsEndShowsItsCodeAndRestartStartsAnew) {
  probe.script({std::nullopt, json(R"({"name":"Halvane","version":"1"})")});
  launch();
  ASSERT_EQ(spawner.children.size(), 1u);
  // The child ends by itself with code 3. The launcher passes the news through its queues, so the
  // state is only current after settling.
  spawner.children[0]->end(3);
  settle();
  EXPECT_EQ(status(), "状态：后台服务已停止（退出码 3）");
  EXPECT_FALSE(launcher().state().server_ready);
  // Ownership outlasts the process here; server_ready is what tells whether the server can be
  // used.
  EXPECT_TRUE(launcher().state().owns_process);

  // The leading empty reply makes the restart start a second child; a good first reply would make
  // it attach instead.
  probe.script({std::nullopt, json(R"({"name":"Halvane","version":"2"})")});
  launcher().restart();
  settle();
  // This text is soon replaced by the running one, so the whole record is searched and not just
  // the last entry.
  EXPECT_NE(std::ranges::find(view.statuses, "状态：正在重启后台服务…"), view.statuses.end());
  EXPECT_TRUE(splash_says("正在重启本地 QUARN 监控服务…"));
  ASSERT_EQ(spawner.children.size(), 2u);
  EXPECT_EQ(status(), "状态：运行中 v2（:8620 · 0 画面 · 只读）");
}

TEST_F(Sequence, RestartStopsTheOwnedServerAndRereadsTheAddress) {
  probe.script({std::nullopt, json(R"({"name":"Halvane","version":"1"})")});
  launch();
  ASSERT_EQ(spawner.children.size(), 1u);
  // Edited while the first server runs, so port 8800 can only show up if the restart reads the
  // file again.
  tmp.write("root/config.toml", "listen = \"127.0.0.1:8800\"\n");
  // The first probe after the stop already answers, so the launcher attaches and no longer owns a
  // process.
  probe.script({json(R"({"name":"Halvane","version":"1"})")});
  launcher().restart();
  settle();
  EXPECT_EQ(spawner.children[0]->terms.load(), 1);
  EXPECT_EQ(status(), "状态：已连接本机服务 v1（:8800 · 只读）");
  EXPECT_FALSE(launcher().state().owns_process);
  EXPECT_EQ(launcher().base(), "http://127.0.0.1:8800");
}

TEST_F(Sequence, QuitStopsOnlyAServerItStarted) {
  probe.script({std::nullopt, json(R"({"name":"Halvane","version":"1"})")});
  launch();
  launcher().quit();
  // Checked without settling: quit must have stopped the child by the time it returns, since the
  // application may end right after it.
  EXPECT_EQ(spawner.children.at(0)->terms.load(), 1);
  EXPECT_TRUE(launcher().state().quitting);
  EXPECT_FALSE(launcher().state().owns_process);
  EXPECT_FALSE(launcher().state().server_task);
}

// Attaching never made the launcher the owner, so quit has no child to stop and only marks itself
// as quitting.
TEST_F(Sequence, QuitWhileAttachedLeavesTheServerAlone) {
  probe.script({json(R"({"name":"Halvane"})")});
  launch();
  launcher().quit();
  EXPECT_TRUE(spawner.started.empty());
  EXPECT_TRUE(launcher().state().quitting);
}

}  // namespace
