// The health probe against a scripted loopback server, and the stop of real
// child processes.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "launcher/core/probe.hpp"
#include "launcher/core/runtime.hpp"
#include "support/fake_ulto_gateway.hpp"

namespace {

using namespace quarn_launcher;
using halvane_test::FakeUltoGateway;
using halvane_test::ScriptedReply;

// The probe only decides whether a usable JSON object came back. Whether it is our server is a
// separate question for names_our_server.
TEST(HealthProbeOverHttp, OnlyA200WithAJsonObjectCounts) {
  FakeUltoGateway server;
  HttpHealthProbe probe;
  server.enqueue("/api/health", ScriptedReply::json(R"({"name":"Halvane","version":"0.2.0"})"));
  const auto reply = probe.probe(server.base_url());
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(names_our_server(*reply));
  EXPECT_EQ(reply_version(*reply), "0.2.0");
  // Exactly one request was sent, so the probe neither retries nor asks twice on success.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/api/health");

  // The 500 row carries a body that would pass, so it is the status alone that refuses it.
  const struct {
    const char* why;
    ScriptedReply reply;
  } refused[] = {
      {"an array", ScriptedReply::json("[1]")},
      {"a 500", ScriptedReply::json(R"({"name":"Halvane"})", 500)},
      {"no body", ScriptedReply::json("")},
      {"not JSON", ScriptedReply::json("<html>")},
      {"closed", ScriptedReply::close_connection()},
  };
  for (const auto& r : refused) {
    server.enqueue("/api/health", r.reply);
    EXPECT_FALSE(probe.probe(server.base_url()).has_value()) << r.why;
  }
  // Covers a refused connection, where no server answers at all, unlike the closed row above.
  EXPECT_FALSE(probe.probe("http://127.0.0.1:" + std::to_string(halvane_test::closed_local_port()))
                   .has_value());
}

TEST(HealthProbeOverHttp, ASlowServerGivesNoneWithinTheWait) {
  FakeUltoGateway server;
  auto slow = ScriptedReply::json(R"({"name":"Halvane"})");
  // The reply itself is valid and merely late, so only the time limit can turn it into none.
  slow.delay_before_head = std::chrono::seconds(3);
  server.enqueue("/api/health", slow);
  HttpHealthProbe probe;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe.probe(server.base_url()).has_value());
  // Bounded by the 1.5 s request and the 2 s wait, far short of the delay.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
}

// stop_child asks with SIGTERM, looks again at every step and uses SIGKILL once the grace has
// passed. The reported code is the number of the signal that ended the child.
TEST(StopChild, SigtermFirstThenSigkillAtTheDeadline) {
  const struct {
    const char* why;
    const char* script;
    int code;
  } cases[] = {
      {"ends on SIGTERM", "exec sleep 30", SIGTERM},
      {"ignores SIGTERM", "trap '' TERM; while :; do sleep 0.05; done", SIGKILL},
  };
  for (const auto& c : cases) {
    // Atomic because the exit callback may run on another thread; -1 means no exit reported yet.
    // Declared before child, it also outlives it.
    std::atomic<int> code{-1};
    auto child = system_spawner().start({.program = "/bin/sh", .args = {"-c", c.script}, .cwd = {}},
                                        [&](int ended) { code.store(ended); });
    ASSERT_TRUE(child.has_value()) << c.why;
    // Let the shell set its trap before the signal comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE((*child)->running());
    // Half a second of grace in steps of 50 ms keeps the second case short while still letting the
    // first end by itself.
    stop_child(**child, system_timing(), {.grace = std::chrono::milliseconds(500),
                                          .step = std::chrono::milliseconds(50)});
    // The exit may be reported after stop_child returns, so this waits for up to 100 * 20 ms = 2
    // s.
    for (int i = 0; i < 100 && code.load() < 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(code.load(), c.code) << c.why;
    EXPECT_FALSE((*child)->running()) << c.why;
  }
}

TEST(StopChild, AProgramThatCannotStartIsTheError) {
  // A failed start comes back in the result, so the caller learns of it without waiting for the
  // exit callback.
  auto child = system_spawner().start({.program = "/nonexistent/halvane-bin", .args = {}, .cwd = {}},
                                      [](int) {});
  ASSERT_FALSE(child.has_value());
  EXPECT_FALSE(child.error().message().empty());
}

}  // namespace
