// The real halvane-bin stopping while a chat stream is open and the model
// service stalls its reply: the stalled call ends, the turn is waited for,
// and the program still ends gracefully within a few seconds.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "agent/store/model_config.hpp"
#include "server/support/raw_conn.hpp"
#include "support/fake_llm_server.hpp"
#include "support/running_process.hpp"
#include "support/served_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Saves the model settings in the data folder, starts the program on that folder and opens a chat
// over a raw connection. It then waits for two signs, the session event in the stream and one
// request at the fake, so that the signal arrives while the model call is really outstanding. The
// closed connection, the exit code, the log text and the elapsed time are checked after it.
TEST(ChatStop, OpenStreamAndStalledModelDoNotHoldUpTheStop) {
  halvane_test::TempDir tmp;
  halvane_test::FakeLlmServer llm;
  auto stalled =
      halvane_test::FakeLlmServer::render_chat(halvane_test::ModelTurn::say({"不会到"}), true);
  // Longer than every wait below, so a stop that waited for this reply would miss the 5 s limit at
  // the end.
  stalled.delay_before_head = 30s;
  llm.enqueue_raw(halvane_test::FakeLlmServer::kChatPath, std::move(stalled));
  quarn_agent::model::AgentModelConfig config;
  config.model.base_url = llm.base_url();
  config.model.model_id = "fake-model";
  config.model.key = "k";
  // Twice the 30 s stall, so the call's own timeout cannot be what ends it.
  config.model.timeout_ms = 60000;
  ASSERT_TRUE(quarn_agent::store::save_model_config(tmp.data_dir(), config));

  halvane_test::RunningProcess server(halvane_test::served_program(tmp));
  ASSERT_TRUE(server.wait_for_err("已启动", 20s)) << server.err();
  const std::uint16_t port = halvane_test::started_port(server.err());
  ASSERT_NE(port, 0) << server.err();

  halvane_test::RawConn conn(port);
  const std::string body = R"({"message":"等一等"})";
  ASSERT_TRUE(
      conn.send(fmt::format("POST /api/agent/chat HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                            "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                            port, body.size(), body)));
  std::string bytes;
  ASSERT_TRUE(conn.read_until("\"type\":\"session\"", 5s, bytes)) << bytes;
  // The session event can reach the client before the model is called, so this polls for up to 2 s
  // (100 times 20 ms).
  for (int i = 0; i < 100 && llm.request_count() == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(llm.request_count(), 1u);

  const auto before = std::chrono::steady_clock::now();
  server.send_signal(SIGTERM);
  const auto rest = conn.read_until_close(8s);
  EXPECT_TRUE(rest.closed);
  const auto done = server.wait(10s);
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_NE(done.err.find("服务已优雅刷盘并退出"), std::string::npos) << done.err;
  EXPECT_EQ(done.err.find("仍有对话未"), std::string::npos) << done.err;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace
