// The supervisor over real plugin programs: which plugins a pass starts,
// what it notices, the loop's ticks, and the stop and the disable with their
// gentle signal first.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json/emitter.hpp"
#include "plugin_process_support.hpp"
#include "plugins/host/plugin_host.hpp"
#include "plugins/host/supervisor.hpp"
#include "support/manual_clock.hpp"
#include "support/plugins/plugin_folders.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = quarn_core::json;
using namespace std::chrono_literals;
using quarn_plugins::host::PluginHost;
using quarn_plugins::host::PluginState;
using quarn_plugins::host::RtState;

// A file that does not exist reads as an empty string: the stream fails to open and the iterators
// are equal from the start. The log checks depend on this, since a plugin that logged nothing
// compares equal to "".
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A missing file counts as 0 lines and a last line without a newline still counts, so "a\nb" gives
// 2.
std::size_t lines_in(const fs::path& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// The host and the id are taken by value, so the coroutine frame owns them while it is suspended.
// With references, a temporary made at the call could be gone when the loop resumes it.
quarn_core::Async<quarn_core::Status> enable(std::shared_ptr<PluginHost> host, std::string id,
                                             bool on) {
  co_return co_await host->supervisor().set_enabled(id, on);
}

// The stop itself yields nothing; the constant true only gives the loop a value to hand back, and
// the fixture's stop() discards it.
quarn_core::Async<bool> supervised_stop_of(std::shared_ptr<PluginHost> host, std::string id) {
  co_await host->supervisor().stop(id);
  co_return true;
}

quarn_core::Async<bool> shut_down(std::shared_ptr<PluginHost> host) {
  co_await host->supervisor().shutdown();
  co_return true;
}

// A test writes plugin folders, builds the host, calls pass() and then looks at the outcome from
// three sides: the runtime record, the plugin's log and the files the program leaves in its state
// folder. Tests run on their own thread and reach the coroutines through `loop`. Members are
// destroyed in reverse order, so the host goes first, while the clock it points to, the folders
// and the loop still exist.
struct Supervision : ::testing::Test {
  halvane_test::LoopRunner loop;  // first, so that it outlives every connection
  halvane_test::PluginFolders dirs;
  halvane_test::ManualClock clock;
  std::shared_ptr<PluginHost> host;

  // A program plugin `id` running the test plugin with `behaviour`.
  void write_program(const std::string& id, const std::vector<std::string>& behaviour) const {
    // The script's path comes first because the command is python3; the words after it become the
    // script's own arguments.
    std::vector<std::string> args{halvane_test::kTestPlugin.string()};
    args.insert(args.end(), behaviour.begin(), behaviour.end());
    std::vector<std::string> quoted;
    // Each argument is written as a JSON string, so a quote or backslash in the path cannot break
    // the manifest. For {"silent"} the list becomes the quoted path, a comma and "silent".
    for (const auto& a : args) quoted.push_back(json::to_compact(json::Value(a)));
    dirs.write_plugin(id, fmt::format(R"({{"id":"{}","name":"N{}","description":"d","tools":["read_x"],
        "version":"1.0.0","run":{{"command":"python3","args":[{}]}}}})",
                                      id, id, fmt::join(quoted, ",")));
  }
  // Folders and settings are written before this call when the host should start out with them; a
  // later edit needs reload_one or an advanced clock. The handshake limit of 1s keeps the tests
  // with a silent program short, and the log text checked below names that one second.
  void make_host() {
    quarn_plugins::host::HostSetup setup{.data_dir = dirs.data_dir(), .app_version = "0.2.0",
                                         .listen_addr = nullptr, .clock = &clock, .warn = {},
                                         .handshake_limit = 1s};
    host = std::make_shared<PluginHost>(std::move(setup));
  }
  // One pass, and every start it decided run to its end.
  void pass() {
    // supervise() only decides which plugins to start and hands each start over as a coroutine.
    // Spawning it on the loop with use_future lets this thread wait for its end, so a test that
    // returns from pass() sees settled states.
    std::vector<std::future<void>> started;
    std::mutex m;
    host->supervisor().supervise([&](quarn_core::Async<void> task) {
      // The lock covers the case of a callback coming from another thread. The loop after
      // supervise() reads the vector without it, which holds as long as no start is handed out
      // once that call has returned.
      const std::lock_guard lock(m);
      started.push_back(boost::asio::co_spawn(loop.context(), std::move(task), boost::asio::use_future));
    });
    // get() also rethrows an exception that escaped from a start, so it fails the test instead of
    // being lost.
    for (auto& f : started) f.get();
  }
  // Between rows: no plugin, no settings, no log.
  void clear() {
    // The host is released before its folders are deleted, so it no longer uses files that are
    // about to go.
    host.reset();
    // The settings file lies inside the plugins folder and goes with it; without this a row would
    // inherit the switches of the row before.
    fs::remove_all(dirs.plugins_dir());
    fs::remove_all(dirs.data_dir() / "logs");
  }
  // The id must be one the host has a record for, as the result of rt() is dereferenced unchecked.
  // The state comes back as a copy, so a test has to ask again after each pass to see a change.
  RtState state_of(const std::string& id) const { return host->records().rt(id)->state(); }
  fs::path state_dir(const std::string& id) const { return dirs.plugins_dir() / id / "state"; }
  std::string log(const std::string& id) const {
    return read_text(dirs.data_dir() / "logs" / "plugins" / (id + ".log"));
  }
  // Blocks the test thread until the coroutine has finished on the loop, so it must not be called
  // from the loop's own thread.
  quarn_core::Status set_enabled(const std::string& id, bool on) {
    return loop.run(enable(host, id, on));
  }
  void stop(const std::string& id) { (void)loop.run(supervised_stop_of(host, id)); }
};

TEST_F(Supervision, WhichPluginsTheFirstPassStarts) {
  struct Row {
    const char* name;
    const char* settings;  // none: no settings file
    bool hand_edit_off;    // the file switches "b" off after the host read it
    bool a_started;
    bool b_started;
  };
  const Row rows[] = {
      {"no entries: both", nullptr, false, true, true},
      {"an unparsable file: both", "{not json", false, true, true},
      {"enabled false: never", R"({"plugins":{"b":{"enabled":false}}})", false, true, false},
      {"a hand edit before the first start", nullptr, true, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One fixture serves all rows, so each row starts by removing what the last one left.
    clear();
    write_program("a", {"normal"});
    write_program("b", {"normal"});
    if (row.settings) dirs.write_settings(row.settings);
    make_host();
    // This row builds its host with no settings at all, so the host begins with "b" enabled. That
    // "b" then stays down shows that the pass checks the file again before its first start.
    if (row.hand_edit_off) {
      dirs.write_settings(R"({"plugins":{"b":{"enabled":false}}})");
      clock.advance(1100ms);  // the copy is compared with the file at most once a second
    }
    pass();
    EXPECT_EQ(state_of("a").state == PluginState::running, row.a_started);
    EXPECT_EQ(state_of("b").state == PluginState::running, row.b_started);
    // The state folder is a second witness: it would betray a start of "b" that had already ended
    // by the time its state was read.
    EXPECT_EQ(fs::exists(state_dir("b")), row.b_started);
    host.reset();
  }
}

TEST_F(Supervision, ExitsAreNoticedOnlyWhenEnabledAndOnlyWithTheLockFree) {
  write_program("demo", {"normal"});
  make_host();
  pass();
  const auto pid = state_of("demo").pid;
  ASSERT_TRUE(pid);
  // A call holds the lock while the program dies.
  auto held = host->records().rt("demo")->connection_lock().try_lock();
  ASSERT_TRUE(held);
  // SIGKILL cannot be caught, so the program has no chance to end in an orderly way and the exit
  // must show up as a signal.
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
  // kill() returns before the process is dead. Without this wait the next pass could find it still
  // alive, and a restart count of 0 would prove nothing about the lock.
  ASSERT_TRUE(halvane_test::soon([&] { return !halvane_test::process_listed(static_cast<pid_t>(*pid)) ||
                                              halvane_test::process_gone(static_cast<pid_t>(*pid)); }));
  pass();
  EXPECT_EQ(state_of("demo").restarts, 0u) << "the pass never waits for the lock";
  // Releasing the lock leaves the disabled setting as the one thing that can keep the next pass
  // from examining the exit.
  held.reset();

  // Disabled by hand: the exit is not examined either.
  dirs.write_settings(R"({"plugins":{"demo":{"enabled":false}}})");
  clock.advance(1100ms);
  pass();
  EXPECT_EQ(state_of("demo").restarts, 0u);

  dirs.write_settings(R"({"plugins":{"demo":{"enabled":true}}})");
  clock.advance(1100ms);
  // The same old exit is counted now, taking restarts from 0 to 1. The state is restarting and not
  // running, because the pass that notices an exit leaves the new start to a later one.
  pass();
  const auto after = state_of("demo");
  EXPECT_EQ(after.restarts, 1u);
  EXPECT_EQ(after.state, PluginState::restarting);
  EXPECT_NE(log("demo").find("[本体] 插件进程退出（signal: 9"), std::string::npos) << log("demo");
}

TEST_F(Supervision, AHandshakeOverTheLimitWaitsOutItsBackOff) {
  write_program("demo", {"silent"});
  make_host();
  pass();
  EXPECT_EQ(state_of("demo").state, PluginState::restarting);
  EXPECT_NE(log("demo").find("[本体] 握手超时（1 秒没回 initialize / tools/list）；1 秒后重试"),
            std::string::npos)
      << log("demo");
  // The clock was not advanced, so the back-off of one second cannot have run out. A second start
  // would have added another line to the file of received messages.
  pass();
  EXPECT_EQ(lines_in(state_dir("demo") / "received.jsonl"), 1u) << "no start within the back-off";
}

TEST_F(Supervision, TwoPassesInARowStartOneProcess) {
  // With --count the program adds a line to starts.txt each time it starts, which also catches a
  // second process that ended early.
  write_program("demo", {"normal", "--count"});
  make_host();
  std::vector<std::future<void>> started;
  const auto spawn = [&](quarn_core::Async<void> task) {
    started.push_back(boost::asio::co_spawn(loop.context(), std::move(task), boost::asio::use_future));
  };
  host->supervisor().supervise(spawn);
  // The second pass comes before any future is awaited, so the first start may still be under way
  // and the record may not say running yet. The later pass() covers the settled case.
  host->supervisor().supervise(spawn);
  for (auto& f : started) f.get();
  pass();
  EXPECT_EQ(lines_in(state_dir("demo") / "starts.txt"), 1u);
  EXPECT_EQ(state_of("demo").state, PluginState::running);
}

// Starts handed out while a change holds the change lock wait for it; once it
// is released, the first start's failure puts the others off until its back-off ends.
TEST_F(Supervision, StartsQueuedBehindAChangeStartAFailingProgramOnce) {
  write_program("demo", {"dies", "0", "--count"});
  make_host();
  std::vector<std::future<void>> started;
  const auto spawn = [&](quarn_core::Async<void> task) {
    started.push_back(boost::asio::co_spawn(loop.context(), std::move(task), boost::asio::use_future));
  };
  // The test itself takes the change lock, standing in for an enable or disable in progress. The
  // starts from the three passes below then all wait at the same point.
  auto change = host->records().change_lock().try_lock();
  ASSERT_TRUE(change);
  for (int i = 0; i < 3; ++i) host->supervisor().supervise(spawn);
  EXPECT_FALSE(fs::exists(state_dir("demo") / "starts.txt")) << "a start ran during the change";
  // The lock has to be released before the futures are awaited: the starts wait for it, so get()
  // would block for good.
  change.reset();
  for (auto& f : started) f.get();
  // Three starts were queued, yet one process ran and one failure was counted. The other two found
  // the back-off set by the first when their turn came, and the clock never moved past it.
  EXPECT_EQ(lines_in(state_dir("demo") / "starts.txt"), 1u);
  EXPECT_EQ(state_of("demo").state, PluginState::restarting);
  EXPECT_EQ(state_of("demo").failures, 1u);
}

TEST_F(Supervision, EnablingAFaultedPluginStartsItAtTheNextPass) {
  write_program("demo", {"silent"});
  make_host();
  // Each round is one failed handshake, and 5s outlasts the back-off that follows, so the next
  // pass tries again. The third failure in a row makes the plugin faulted.
  for (int i = 0; i < 3; ++i) {
    pass();
    clock.advance(5s);
  }
  ASSERT_EQ(state_of("demo").state, PluginState::faulted);
  // The program is replaced by one that answers, so the start after enabling can succeed.
  write_program("demo", {"normal"});
  host->records().reload_one("demo");
  // The reload gave a fresh record; put the old failures back in it.
  host->records().rt("demo")->with_state([](RtState& s) {
    // These three fields together make up a faulted record. A retry time at the maximum is one
    // that no clock reading reaches, so passes alone would leave the plugin down.
    s.failures = 3;
    s.state = PluginState::faulted;
    s.retry_at = std::chrono::steady_clock::time_point::max();
  });
  // Enabling starts nothing by itself. It resets the record, failures from 3 to 0 and no retry
  // time, and the next pass then treats the plugin like one not yet started.
  ASSERT_TRUE(set_enabled("demo", true));
  const auto enabled = state_of("demo");
  EXPECT_EQ(enabled.state, PluginState::stopped);
  EXPECT_EQ(enabled.failures, 0u);
  EXPECT_FALSE(enabled.retry_at);
  pass();
  EXPECT_EQ(state_of("demo").state, PluginState::running);
  EXPECT_NE(log("demo").find("[本体] 已启用"), std::string::npos);
  EXPECT_FALSE(set_enabled("absent", true)) << "an unknown id";
  EXPECT_EQ(set_enabled("absent", true).error().message(), "没有装插件「absent」");
}

TEST_F(Supervision, StopAndDisable) {
  struct Row {
    const char* name;
    std::vector<std::string> behaviour;
    bool disable;
    bool term_file;  // the program saw SIGTERM
  };
  const Row rows[] = {
      {"disabling a running plugin", {"normal", "--linger", "--on-term"}, true, true},
      {"a program that ignores SIGTERM is killed", {"normal", "--linger", "--ignore-term"}, false,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    clear();
    write_program("demo", row.behaviour);
    make_host();
    pass();
    const auto pid = state_of("demo").pid;
    ASSERT_TRUE(pid);
    // Real time is measured here and not the manual clock, since signals and process exits do not
    // follow the latter. The bound of 3500ms has to hold the whole stop, including the wait before
    // a program that ignores SIGTERM is killed.
    const auto asked = std::chrono::steady_clock::now();
    if (row.disable) {
      ASSERT_TRUE(set_enabled("demo", false));
    } else {
      stop("demo");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3500ms);
    EXPECT_TRUE(halvane_test::process_gone(static_cast<pid_t>(*pid)));
    // The file shows how the program ended: the first row's program saw the signal and wrote it,
    // the second one's was killed without writing anything.
    EXPECT_EQ(fs::exists(state_dir("demo") / "term.txt"), row.term_file) << log("demo");
    const auto after = state_of("demo");
    EXPECT_FALSE(after.pid);
    EXPECT_FALSE(after.started_at);
    const std::string written = log("demo");
    const auto stopped = written.find("[本体] 已停止");
    ASSERT_NE(stopped, std::string::npos) << written;
    if (row.disable) {
      // The search begins at the stop entry, so it also checks the order: the plugin is stopped
      // first and logged as disabled afterwards.
      EXPECT_NE(written.find("[本体] 已停用", stopped), std::string::npos) << written;
      // Moving the clock rules out a leftover back-off as the reason why the plugin stays down.
      clock.advance(5s);
      pass();
      EXPECT_FALSE(state_of("demo").pid) << "no pass restarts a disabled plugin";
    }
    host.reset();
  }
}

TEST_F(Supervision, StopAfterTheProcessWentLogsNothing) {
  write_program("demo", {"normal"});
  make_host();
  // No pass has run, so there is no process behind this record; the pid is made up. A stop must
  // clear the pid and the start time, but keep the failures and the last error, which belong to
  // earlier starts.
  host->records().rt("demo")->with_state([](RtState& s) {
    s.pid = 12345;
    s.started_at = std::chrono::steady_clock::now();
    s.failures = 2;
    s.last_error = "earlier";
  });
  stop("demo");
  const auto after = state_of("demo");
  EXPECT_FALSE(after.pid);
  EXPECT_FALSE(after.started_at);
  EXPECT_EQ(after.failures, 2u);
  EXPECT_EQ(after.last_error, "earlier");
  EXPECT_EQ(log("demo"), "");
}

TEST(SupervisorLoop, ALatePassIsFollowedByOneTickAndTheGrid) {
  halvane_test::LoopRunner loop;
  auto host = halvane_test::temp_host();
  // The supervisor's thread appends to the list while the test's thread reads it at the end, so
  // both take this lock.
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> passes;
  const auto begin = std::chrono::steady_clock::now();
  // With a period of 100ms the ticks fall at 0, 100, 200, 300 and 400ms. The first pass sleeps
  // until 250ms and so misses two of them; one overdue pass follows at about 250ms, then the grid
  // resumes at 300 and 400ms.
  quarn_plugins::host::SupervisorSetup setup{.period = 100ms, .before_pass = [&] {
    const std::lock_guard lock(m);
    passes.push_back(std::chrono::steady_clock::now());
    if (passes.size() == 1) std::this_thread::sleep_for(250ms);
  }};
  quarn_plugins::host::spawn_supervisor(host, loop.context().get_executor(), setup);
  // 450ms leaves room for the fourth pass at 400ms. The shutdown after it must finish before this
  // function returns, because the callback refers to its local variables.
  std::this_thread::sleep_for(450ms);
  (void)loop.run(shut_down(host));
  const std::lock_guard lock(m);
  ASSERT_GE(passes.size(), 4u);
  const auto at = [&](std::size_t i) { return passes[i] - begin; };
  EXPECT_LT(at(0), 50ms) << "the first tick is at once";
  EXPECT_GE(at(1), 250ms);
  EXPECT_LT(at(1), 300ms) << "the overdue tick fires at once";
  EXPECT_GE(at(2), 295ms);
  EXPECT_LT(at(2), 380ms) << "then the next multiple of the period";
  // Passes 2 and 3 should lie 100ms apart. Had the missed tick been made up, they would follow
  // each other almost without a gap.
  EXPECT_GE(at(3) - at(2), 60ms) << "missed ticks are not made up";
}

}  // namespace
