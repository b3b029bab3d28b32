/*
 * Runs the command-line client as a separate process and checks its exit code and output. The
 * first test needs no server: it compares the version and usage lines, once through the quarn link
 * and once through the "cli" subcommand. The second starts a real server in a temporary folder,
 * learns its port from the error output and sends it two client calls before stopping it.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/running_process.hpp"
#include "support/served_program.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The build's `quarn` link beside halvane-bin.
halvane_test::ProcessResult quarn(std::vector<std::string> args,
                                  std::map<std::string, std::string> extra_env = {}) {
  auto env = halvane_test::minimal_env();
  // Given values replace those of the minimal environment, so a test can set QUARN_SERVER for one
  // call.
  for (auto& [k, v] : extra_env) env[k] = v;
  return halvane_test::run_process({.program = halvane_test::halvane_bin().parent_path() / "quarn",
                                    .args = std::move(args),
                                    .env = env,
                                    .timeout = 60s});
}

TEST(QuarnProcess, TheBuildLinkRunsTheClient) {
  const auto version = quarn({"version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  // With neither an option nor a variable naming a server, the default address is reported.
  // Nothing has to listen there for this command.
  EXPECT_EQ(version.out, R"({"cli_version":"0.2.0","ok":true,"server":"http://127.0.0.1:8620"})" "\n");

  // Zero is just below the allowed range. The refusal comes with status 2 and leaves standard
  // output empty.
  const auto usage = quarn({"--timeout", "0", "version"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err, "--timeout 要一个正整数（秒）\n");

  // The subcommand form hands the words after `cli` to the same client.
  const auto sub = halvane_test::run_process({.program = halvane_test::halvane_bin(),
                                              .args = {"cli", "--server", "10.0.0.5:9000", "version"},
                                              .env = halvane_test::minimal_env()});
  EXPECT_EQ(sub.exit_code, 0) << sub.err;
  EXPECT_EQ(sub.out, R"({"cli_version":"0.2.0","ok":true,"server":"http://10.0.0.5:9000"})" "\n");
}

TEST(QuarnProcess, StatusAndAToolCallAgainstTheRealServer) {
  halvane_test::TempDir tmp;
  halvane_test::RunningProcess server(halvane_test::served_program(tmp));
  ASSERT_TRUE(server.wait_for_err("已启动", 20s)) << server.err();
  const std::uint16_t port = halvane_test::started_port(server.err());
  ASSERT_NE(port, 0) << server.err();
  const std::string address = "127.0.0.1:" + std::to_string(port);

  // The server is named by the variable here and by --server in the next call, so both ways are
  // used against a live port.
  const auto status = quarn({"status"}, {{"QUARN_SERVER", address}});
  EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
  const auto health = json::parse(status.out);
  EXPECT_EQ(health["ok"], true);
  EXPECT_EQ(health["running"], true);
  EXPECT_EQ(health["server"], "http://" + address);
  EXPECT_EQ(health["name"], "Halvane");
  EXPECT_TRUE(health.contains("screen_count")) << status.out;

  const auto listed = quarn({"tags-list", "--server", address});
  EXPECT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  const auto reply = json::parse(listed.out);
  EXPECT_TRUE(reply.is_object()) << listed.out;
  // A reply without "ok" counts as good; only an explicit false fails.
  EXPECT_NE(reply.value("ok", true), false) << listed.out;

  server.send_signal(SIGTERM);
  const auto stopped = server.wait(10s);
  // SIGTERM must lead to an orderly end: a server that died of the signal would not report exit
  // code 0.
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

}  // namespace
