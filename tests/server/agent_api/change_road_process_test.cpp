// The road of one change as a new user takes it, against the real halvane-bin
// and a fake model service: configure the model, test it, ask in the chat for
// a rename, confirm the card, reopen the chat; the key never shows in a reply,
// a log file or the program's output.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "server/support/router_harness.hpp"
#include "support/fake_llm_server.hpp"
#include "support/project_dir.hpp"
#include "support/running_process.hpp"
#include "support/served_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace core_json = quarn_core::json;
using halvane_test::ModelTurn;

constexpr std::string_view kModelKey = "sk-road-123";

std::string whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const core_json::Object& field(const core_json::Value& v, std::string_view key) {
  return v.as_object().find(key)->as_object();
}

TEST(ChangeRoadProcess, ConfigureAskConfirmReopen) {
  halvane_test::TempDir tmp;
  fs::create_directories(tmp.root() / "root");
  std::ofstream(tmp.root() / "root" / "config.toml") << "log_level = \"debug\"\n";
  // A hyphen is not allowed in a new tag name, so the road renames TT_101.
  halvane_test::ProjectDir(tmp.data_dir()).tags({halvane_test::tag_named("TT_101")});
  halvane_test::FakeLlmServer llm;

  halvane_test::RunningProcess server(halvane_test::served_program(tmp));
  ASSERT_TRUE(server.wait_for_err("已启动", 20s)) << server.err();
  const std::uint16_t port = halvane_test::started_port(server.err());
  ASSERT_NE(port, 0) << server.err();
  halvane_test::TestClient client(port);
  std::vector<std::string> bodies;
  auto send = [&](std::string_view method, std::string target, std::string body = {}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = client.request(method, target, headers, body);
    bodies.push_back(r.body);
    return r;
  };

  // 1. Nothing configured yet.
  auto model = send("GET", "/api/agent/model");
  ASSERT_EQ(model.status, 200u);
  EXPECT_TRUE(model.body.starts_with(R"({"configured":false,)")) << model.body;

  // 2. Save the fake's address with a key, then test it.
  const std::string settings = R"({"base_url":")" + llm.base_url() +
                               R"(","model_id":"road-model","key":")" + std::string(kModelKey) + "\"}";
  auto put = send("PUT", "/api/agent/model", settings);
  ASSERT_EQ(put.status, 200u) << put.body;
  llm.enqueue_turn(ModelTurn::say({"好"}));
  llm.enqueue_turn(ModelTurn::say({"好"}));
  auto probe = send("POST", "/api/agent/model/probe");
  EXPECT_EQ(probe.body, R"({"ok":true,"accepts_tools":true,"message":"连接正常"})");

  // 3. Ask for the rename: the model proposes it, then answers.
  ModelTurn propose;
  propose.tool_calls.push_back(
      {"call-1", "quarn_plan_change", R"({"action":"rename_tag","from":"TT_101","to":"TT_201"})"});
  llm.enqueue_turn(std::move(propose));
  llm.enqueue_turn(ModelTurn::say({"请确认改名"}));
  auto chat = send("POST", "/api/agent/chat", R"({"message":"把 TT_101 改名为 TT_201"})");
  ASSERT_EQ(chat.status, 200u) << chat.body;
  std::string plan_id;
  std::string session_id;
  std::istringstream frames(chat.body);
  for (std::string line; std::getline(frames, line);) {
    if (!line.starts_with("data: ")) continue;
    auto v = core_json::parse(std::string_view(line).substr(6));
    if (!v || !v->is_object()) continue;
    const auto* type = v->as_object().find("type");
    if (!type || !type->is_string()) continue;
    if (type->as_string() == "plan_card") {
      EXPECT_EQ(field(*v, "card").find("status")->as_string(), "pending");
      plan_id = field(*v, "card").find("plan_id")->as_string();
    }
    if (type->as_string() == "session" && v->as_object().find("session_id"))
      session_id = v->as_object().find("session_id")->as_string();
  }
  ASSERT_FALSE(plan_id.empty()) << chat.body;

  // 4. Confirm it: the project holds the new name.
  auto apply = send("POST", "/api/agent/plans/" + plan_id + "/apply");
  ASSERT_EQ(apply.status, 200u) << apply.body;
  const auto summary = core_json::parse(apply.body)->as_object().find("summary")->as_string();
  const std::string tags = whole(tmp.data_dir() / "project" / "tags.json");
  EXPECT_NE(tags.find("\"TT_201\""), std::string::npos) << tags;
  EXPECT_EQ(tags.find("\"TT_101\""), std::string::npos) << tags;

  // 5. Reopen the chat: the card shows what became of the plan.
  if (session_id.empty()) {
    auto list = send("GET", "/api/agent/sessions");
    session_id = core_json::parse(list.body)
                     ->as_object().find("sessions")->as_array()[0]
                     .as_object().find("id")->as_string();
  }
  auto opened = send("GET", "/api/agent/sessions/" + session_id);
  ASSERT_EQ(opened.status, 200u);
  bool seen = false;
  const core_json::Value reopened = *core_json::parse(opened.body);
  for (const auto& m : field(reopened, "session").find("messages")->as_array()) {
    const auto* cards = m.as_object().find("plan_cards");
    if (!cards) continue;
    for (const auto& c : cards->as_array()) {
      EXPECT_EQ(c.as_object().find("status")->as_string(), "applied");
      EXPECT_EQ(c.as_object().find("result_text")->as_string(), summary);
      seen = true;
    }
  }
  EXPECT_TRUE(seen) << opened.body;

  // 6. The key shows nowhere.
  server.send_signal(SIGTERM);
  const auto done = server.wait(15s);
  EXPECT_EQ(done.exit_code, 0) << done.err;
  for (const auto& b : bodies) EXPECT_EQ(b.find(kModelKey), std::string::npos) << b;
  EXPECT_EQ(done.err.find(kModelKey), std::string::npos);
  EXPECT_EQ(done.out.find(kModelKey), std::string::npos);
  std::size_t logs = 0;
  for (const auto& e : fs::recursive_directory_iterator(tmp.data_dir() / "logs")) {
    if (!e.is_regular_file()) continue;
    ++logs;
    EXPECT_EQ(whole(e.path()).find(kModelKey), std::string::npos) << e.path();
  }
  EXPECT_GT(logs, 0u);
}

}  // namespace
