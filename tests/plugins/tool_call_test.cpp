// Calling a plugin's tool through the host: the refusals it makes from its
// own records without reaching the plugin, the time-out on its own timer
// whether or not the plugin ever answers, and a result handed on unchanged.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "plugins/host/plugin_host.hpp"
#include "support/manual_clock.hpp"
#include "support/plugins/scripted_tools.hpp"
#include "support/plugins/plugin_folders.hpp"

namespace {

namespace json = quarn_core::json;
using halvane_test::ScriptedTools;
using halvane_test::ToolCall;
using halvane_test::ToolOutcome;
using quarn_core::ErrorKind;
using quarn_plugins::host::InstalledPlugin;
using quarn_plugins::host::PluginHost;
using quarn_plugins::host::ToolResult;
using namespace std::chrono_literals;

// Tools the plugin declares. The host looks a name up here before it calls, so a test that wants a
// call to reach the plugin must use one of these three.
const InstalledPlugin::Manifest kManifest{std::nullopt, {"probe", "read", "browse"}};

// Runs the loop until `done`, and no further: a call the host gave up on may
// still be waiting in the loop. Calls whose time-out is an hour must be
// answered long before this gives up.
template <class Done>
void run_until(boost::asio::io_context& ioc, Done done) {
  // The real clock bounds the wait, so a lost answer fails the test instead of hanging it. The
  // assertion below leaves only this helper; callers still have to check whether their result
  // arrived.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no answer";
    // A loop that ran out of work stops and must be restarted for the next.
    if (ioc.stopped()) ioc.restart();
    // Waits at most 100 ms for one handler, so both `done` and the deadline are looked at again
    // even when the loop is quiet.
    ioc.run_one_for(100ms);
  }
}

// Makes the asynchronous call look synchronous: the completion handler fills `out`, and run_until
// drives the loop until it does. If that gives up, the caller gets a "no answer" failure, which no
// expected text matches.
ToolResult call(boost::asio::io_context& ioc, PluginHost& host, std::string_view id,
                std::string_view tool, json::Value arguments, std::chrono::milliseconds timeout) {
  std::optional<ToolResult> out;
  boost::asio::co_spawn(ioc,
                        host.caller().call_tool_timeout(id, tool, std::move(arguments), timeout),
                        [&](std::exception_ptr e, ToolResult r) {
                          // Thrown inside a handler, the exception travels out through run_one_for
                          // to the test itself.
                          if (e) std::rethrow_exception(e);
                          out = std::move(r);
                        });
  run_until(ioc, [&] { return out.has_value(); });
  return out ? std::move(*out) : ToolResult(quarn_core::fail("no answer"));
}

// Folds success and failure into one string, so a single comparison covers both; the prefix keeps
// a failure from passing for a result.
std::string shown(const ToolResult& r) {
  return r ? json::to_compact(*r) : "failure: " + r.error().message();
}

TEST(ToolCall, TheHostRefusesFromItsRecordsWithoutCallingThePlugin) {
  ScriptedTools tools;
  tools.set("probe", ToolOutcome::text("{}"));
  const auto host_owner = halvane_test::temp_host();
  PluginHost& host = *host_owner;
  // Four records, each stopped by a different check: "off" is disabled by its false, "broken" has
  // no manifest, "bare" has no connection, and "undeclared" lists just "read" while the calls ask
  // for "probe".
  host.records().install({"off", "停用的", false, kManifest, tools.connection("off")});
  host.records().install(
      {"broken", "坏的", std::nullopt, std::nullopt, tools.connection("broken")});
  host.records().install({"bare", "无进程", true, kManifest, nullptr});
  host.records().install({"undeclared", "没声明", std::nullopt,
                          InstalledPlugin::Manifest{std::nullopt, {"read"}},
                          tools.connection("undeclared")});
  // "OFF" misses the installed "off", so ids are matched by case. Messages show the display name,
  // except for "broken", where the id appears in its place.
  const struct {
    const char* id;
    const char* want;
    ErrorKind kind;
  } rows[] = {
      {"m", "failure: 没有装插件「m」", ErrorKind::not_found},
      {"OFF", "failure: 没有装插件「OFF」", ErrorKind::not_found},
      {"off", "failure: 插件「停用的」已停用", ErrorKind::unavailable},
      {"broken", "failure: 插件「broken」说明书损坏", ErrorKind::internal},
      {"undeclared", "failure: 插件「没声明」没有声明工具「probe」", ErrorKind::not_found},
      {"bare", "failure: 插件「无进程」启动失败：没有可启动的插件进程", ErrorKind::upstream},
  };
  boost::asio::io_context ioc;
  for (const auto& row : rows) {
    const ToolResult got = call(ioc, host, row.id, "probe", json::Object{}, 1000ms);
    EXPECT_EQ(shown(got), row.want) << row.id;
    if (!got) EXPECT_EQ(got.error().kind(), row.kind) << row.id;
  }
  // Three of the records carry a scripted connection that would have logged a call, so an empty
  // list shows the refusals came before it.
  EXPECT_TRUE(tools.calls().empty());

  // A host over an empty data folder refuses every call the same way.
  const auto empty = halvane_test::temp_host();
  EXPECT_EQ(shown(call(ioc, *empty, "m", "probe", json::Object{}, 1000ms)),
            "failure: 没有装插件「m」");
}

TEST(ToolCall, AResultOrAFailureOfThePluginArrivesUnchanged) {
  ScriptedTools tools;
  // isError is true and "extra" is a field of no special meaning: the host must neither turn the
  // first into a failure nor drop the second.
  const json::Value result =
      json::Object{{"content", json::Array{json::Object{{"text", "{\"online\":true}"}}}},
                   {"isError", true},
                   {"extra", 1.5}};
  tools.set("probe", ToolOutcome::value(result).delayed(10ms));
  tools.set("read", ToolOutcome::failure("插件「m」正在故障恢复，3 秒后自动重试（最近错误：x）"));
  const auto host_owner = halvane_test::temp_host();
  PluginHost& host = *host_owner;
  host.records().install({"m", "M", std::nullopt, kManifest, tools.connection("m")});

  boost::asio::io_context ioc;
  const json::Value arguments = json::Object{{"params", json::Object{{"b", 1}, {"a", "x"}}}};
  // Answered calls end when answered, not when their time-out passes.
  const ToolResult got = call(ioc, host, "m", "probe", arguments, 1h);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, result);
  EXPECT_EQ(shown(call(ioc, host, "m", "read", json::Object{}, 2h)),
            "failure: 插件「m」正在故障恢复，3 秒后自动重试（最近错误：x）");
  // "browse" is declared but has no scripted outcome, so it passes the host's own check and is
  // refused on the plugin's side. The wording differs from that for an undeclared tool, and the
  // call is logged below.
  EXPECT_EQ(shown(call(ioc, host, "m", "browse", json::Object{}, 3h)),
            "failure: 插件「m」没有工具「browse」（或被隐藏了）");

  // Three different time-outs show that each call's own value is passed along. Keys come out
  // sorted: the arguments were built with "b" before "a" and are logged as {"a":"x","b":1}.
  const std::vector<ToolCall> want = {
      {"m", "probe", R"({"params":{"a":"x","b":1}})", 1h},
      {"m", "read", "{}", 2h},
      {"m", "browse", "{}", 3h},
  };
  EXPECT_EQ(tools.calls(), want);
}

TEST(ToolCall, TheTimeOutEndsTheWaitWhetherOrNotThePluginAnswers) {
  ScriptedTools tools;
  // "probe" gives no answer until release(), while "read" answers after 300 ms, far beyond its 20
  // ms limit: one plugin that stays silent and one that is merely late.
  tools.set("probe", ToolOutcome::text("{}").held());
  tools.set("read", ToolOutcome::text("{}").delayed(300ms));
  const auto host_owner = halvane_test::temp_host();
  PluginHost& host = *host_owner;
  host.records().install({"m", "M", std::nullopt, kManifest, tools.connection("m")});
  boost::asio::io_context ioc;

  const auto start = std::chrono::steady_clock::now();
  const ToolResult timed_out = call(ioc, host, "m", "probe", json::Object{}, 1000ms);
  EXPECT_EQ(shown(timed_out), "failure: 调用 probe 超时（1000 毫秒）");
  if (!timed_out) EXPECT_EQ(timed_out.error().kind(), ErrorKind::upstream);
  // Just a lower bound: the wait may not end early, but a slow machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
  // The plugin's side is still waiting although the host has already reported the time-out.
  EXPECT_EQ(tools.held_count(), 1u);

  EXPECT_EQ(shown(call(ioc, host, "m", "read", json::Object{}, 20ms)),
            "failure: 调用 read 超时（20 毫秒）");

  // The late answers are dropped; the loop then runs dry.
  tools.release();
  // run() returns at once on a stopped loop, so the flag is cleared first. It then returns when no
  // work is left, including the 300 ms answer still on its way.
  ioc.restart();
  ioc.run();
  EXPECT_EQ(tools.held_count(), 0u);
  // Two calls made and two logged: a time-out does not lead to a second attempt.
  EXPECT_EQ(tools.calls().size(), 2u);
}

TEST(ToolCall, AHeldCallAnswersOnceReleased) {
  ScriptedTools tools;
  tools.set("probe", ToolOutcome::text(R"({"online":true})").held());
  const auto host_owner = halvane_test::temp_host();
  PluginHost& host = *host_owner;
  host.records().install({"m", "M", std::nullopt, kManifest, tools.connection("m")});
  boost::asio::io_context ioc;

  std::optional<ToolResult> out;
  boost::asio::co_spawn(ioc, host.caller().call_tool_timeout("m", "probe", json::Object{}, 5000ms),
                        [&](std::exception_ptr, ToolResult r) { out = std::move(r); });
  // The spawned call makes no progress until the loop runs. Waiting for the held count proves it
  // reached the plugin, so the empty `out` below means "waiting" and not "not started".
  run_until(ioc, [&] { return tools.held_count() == 1; });
  EXPECT_FALSE(out);
  tools.release();
  run_until(ioc, [&] { return out.has_value(); });
  // Scripted text arrives wrapped as a content item, and its JSON stays a string, hence the
  // escaped quotes.
  EXPECT_EQ(shown(*out),
            R"({"content":[{"text":"{\"online\":true}","type":"text"}],"isError":false})");
}

TEST(ToolCall, AnOutcomeCanMoveTheManualClockDuringTheCall) {
  halvane_test::ManualClock clock;
  ScriptedTools tools(&clock);
  // The queued outcome serves the first call, after which the standing one from set() takes over.
  // The clock therefore moves 1500 ms once, and the second call leaves the difference at 1500.
  tools.enqueue("read", ToolOutcome::text("{}").advancing(1500ms));
  tools.set("read", ToolOutcome::text("{}"));
  const auto host_owner = halvane_test::temp_host();
  PluginHost& host = *host_owner;
  host.records().install({"m", "M", std::nullopt, kManifest, tools.connection("m")});
  boost::asio::io_context ioc;

  const auto before = clock.monotonic();
  // The manual clock moves, not the host's timer.
  EXPECT_TRUE(call(ioc, host, "m", "read", json::Object{}, 1h));
  EXPECT_EQ(clock.monotonic() - before, 1500ms);
  EXPECT_TRUE(call(ioc, host, "m", "read", json::Object{}, 1h));
  EXPECT_EQ(clock.monotonic() - before, 1500ms);
}

}  // namespace
