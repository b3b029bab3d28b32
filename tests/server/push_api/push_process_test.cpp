// Two real programs on loopback: B takes pushes, A adds B as a target and
// pushes its project there, applies it and undoes it, all through the routes
// the console calls. And a recorded request sent again after the receiver was
// killed and started anew.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "server/backup_api/backup_api_fixture.hpp"
#include "server/push/settings.hpp"
#include "server/push/signing.hpp"
#include "server/support/router_harness.hpp"
#include "support/project_dir.hpp"
#include "support/running_process.hpp"
#include "support/served_program.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvane_test::file_text;
using halvane_test::kJson;
using nlohmann::json;

// One program in its own process, working in its own temporary directory. The directory outlives
// the process, so calling start() again brings the program up on the state the previous run left.
// `process` is declared after `tmp` and is therefore destroyed before it.
struct Instance {
  halvane_test::TempDir tmp;
  std::unique_ptr<halvane_test::RunningProcess> process;
  std::uint16_t port = 0;

  // Waits for the start-up line because the port is known only from the program's error output.
  // The new process is launched before the old handle is dropped, so a restart must first signal
  // and wait for the old one. A failed ASSERT leaves only this function; callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void start() {
    process = std::make_unique<halvane_test::RunningProcess>(halvane_test::served_program(tmp));
    ASSERT_TRUE(process->wait_for_err("已启动", 20s)) << process->err();
    port = halvane_test::started_port(process->err());
    ASSERT_NE(port, 0) << process->err();
  }
  ~Instance() {
    // Null when the test ended before start() was reached.
    if (!process) return;
    // The program gets up to 10 s to exit, so that it is no longer writing when its directory goes
    // away.
    process->send_signal(SIGTERM);
    (void)process->wait(10s);
  }
  [[nodiscard]] fs::path project_file(std::string_view name) const {
    return tmp.data_dir() / "project" / name;
  }
  [[nodiscard]] std::vector<std::string> preimport_backups() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing backups directory yields an empty list instead of an
    // exception. The order of a directory listing is unspecified, so compare names only where a
    // single backup is expected.
    for (const auto& e : fs::directory_iterator(tmp.data_dir() / "backups", ec))
      if (e.path().filename().string().find("preimport") != std::string::npos)
        out.push_back(e.path().filename().string());
    return out;
  }
};

// Returns 0 both for a missing file and for a missing field, a value neither project uses (700 on
// A, 1500 on B).
int poll_interval(const Instance& i) {
  const auto text = file_text(i.project_file("collect.json"));
  return text ? json::parse(*text).value("poll_interval_ms", 0) : 0;
}

TEST(PushProcess, AddPrecheckApplyAndUndoBetweenTwoPrograms) {
  Instance a;
  Instance b;
  halvane_test::ProjectDir a_project{a.tmp.data_dir()};
  a_project.tags({halvane_test::tag_named("A1"), halvane_test::tag_named("A2")});
  a_project.raw("project/collect.json", R"({"mode":"sim","poll_interval_ms":700})");
  halvane_test::ProjectDir b_project{b.tmp.data_dir()};
  b_project.tags({halvane_test::tag_named("B1")});
  b_project.raw("project/collect.json", R"({"mode":"sim","poll_interval_ms":1500})");
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start());
  // Read once B is running, so the undo is later compared with the file as the started program had
  // it.
  const auto b_tags = file_text(b.project_file("tags.json"));
  ASSERT_TRUE(b_tags);

  halvane_test::TestClient to_b(b.port);
  auto on = to_b.request("PUT", "/api/push/receive", kJson, R"({"enabled":true})");
  ASSERT_EQ(on.status, 200u) << on.body;
  const std::string key = json::parse(on.body).value("key", "");
  ASSERT_FALSE(key.empty()) << on.body;

  halvane_test::TestClient to_a(a.port);
  const json add{{"url", "127.0.0.1:" + std::to_string(b.port)}, {"key", key}};
  auto added = to_a.request("POST", "/api/push/targets", kJson, add.dump());
  ASSERT_EQ(added.status, 200u) << added.body;
  const std::string id = json::parse(added.body)["target"]["id"];
  // Fetches the list anew on each call, since every push step changes `last`. Index 0 is enough
  // because A has a single target.
  auto last_of_a = [&] {
    const json list = json::parse(to_a.request("GET", "/api/push/targets").body);
    return list["targets"][0]["last"];
  };

  // The body says nothing about communication settings; B's interval of 1500 after the apply shows
  // that keeping the receiver's own is what happens then.
  const json pre_body{{"target", id}};
  auto pre = to_a.request("POST", "/api/push/out/precheck", kJson, pre_body.dump());
  ASSERT_EQ(pre.status, 200u) << pre.body;
  const std::string token = json::parse(pre.body)["precheck"]["token"];
  EXPECT_EQ(last_of_a()["action"], "预检");
  EXPECT_EQ(last_of_a()["ok"], true);

  const json apply_body{{"target", id}, {"token", token}};
  auto applied = to_a.request("POST", "/api/push/out/apply", kJson, apply_body.dump());
  ASSERT_EQ(applied.status, 200u) << applied.body;
  EXPECT_EQ(last_of_a()["action"], "下发");
  EXPECT_EQ(file_text(b.project_file("tags.json")), file_text(a.project_file("tags.json")));
  EXPECT_EQ(poll_interval(b), 1500) << "B keeps its own collection settings";
  const std::string snapshot = json::parse(applied.body)["result"]["preimport_snapshot"];
  // The name in the reply must be the one preimport backup on B's disk, because the undo below is
  // asked for by that name.
  EXPECT_EQ(b.preimport_backups(), std::vector<std::string>{snapshot});

  const json undo_body{{"target", id}, {"snapshot", snapshot}};
  auto undone = to_a.request("POST", "/api/push/out/undo", kJson, undo_body.dump());
  ASSERT_EQ(undone.status, 200u) << undone.body;
  EXPECT_EQ(last_of_a()["action"], "撤销");
  EXPECT_EQ(last_of_a()["ok"], true);
  EXPECT_EQ(file_text(b.project_file("tags.json")), b_tags);
  EXPECT_EQ(poll_interval(b), 1500);
  // The undo leaves a preimport backup of its own, so the count goes from one to two.
  EXPECT_EQ(b.preimport_backups().size(), 2u);

  std::vector<std::string> actions;
  const auto events = halvane::push::load_receive_settings(b.tmp.data_dir()).events;
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    actions.push_back(it->action + (it->ok ? "" : "!"));
  // Adding the target makes the first hello and the precheck makes the second; apply and undo make
  // none.
  EXPECT_EQ(actions, (std::vector<std::string>{"试连", "试连", "预检", "下发", "撤销"}));
}

// A request recorded on the way (an undo, say) must not pass again once the
// receiver restarts within the five minutes its stamp stays acceptable.
TEST(PushProcess, ARecordedRequestIsRefusedAfterTheReceiverRestarts) {
  Instance b;
  halvane::push::ReceiveSettings on;
  on.enabled = true;
  on.key = "B4NW8TCF2GHZ6YEA";
  // Saved before the start, so the program comes up already receiving and with a key the test
  // knows.
  ASSERT_TRUE(halvane::push::save_receive_settings(b.tmp.data_dir(), on));
  ASSERT_NO_FATAL_FAILURE(b.start());

  const std::string target = "/api/push/in/undo";
  const std::string body = R"({"snapshot":"project-20260305-090203-auto.quarn.zip"})";
  // Taken once and reused in all three sends, so stamp, nonce and signature stay identical. The
  // whole test must finish within the stamp's five minutes.
  const std::string ts = std::to_string(std::time(nullptr));
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  const halvane_test::Headers recorded = {
      {"Content-Type", "application/json"},
      {std::string(halvane::push::kTimestampHeader), ts},
      {std::string(halvane::push::kNonceHeader), nonce},
      {std::string(halvane::push::kSignatureHeader),
       halvane::push::sign_request(on.key, "POST", target, ts, nonce, body)}};
  // Opens a new connection and reads b.port at each call, because a restart ends the old
  // connection and may change the port.
  const auto send = [&] {
    halvane_test::TestClient client(b.port);
    return client.request("POST", target, recorded, body);
  };
  const auto first = send();
  ASSERT_EQ(first.status, 400u) << "signed and heard, then refused by the undo itself: " << first.body;

  // SIGKILL leaves the program no chance to save anything on its way out, so refusing the repeat
  // cannot depend on an orderly stop. SIGTERM then covers the orderly one, with the same request
  // again.
  for (const int how : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(how == SIGKILL ? "killed" : "stopped");
    b.process->send_signal(how);
    (void)b.process->wait(10s);
    ASSERT_NO_FATAL_FAILURE(b.start());
    const auto replayed = send();
    EXPECT_EQ(replayed.status, 401u) << replayed.body;
    // A bad signature is answered with 401 too, so the text is compared to be sure the request was
    // recognised as a repeat.
    EXPECT_EQ(json::parse(replayed.body).value("error", ""), "这个请求已经用过（重放），拒绝");
  }
}

}  // namespace
