// POST /api/agent/chat through the real router on loopback, the model a
// scripted fake service on 127.0.0.1, the session store a real file in a
// temporary data folder: the refusals before any turn, the exact bytes of the
// event stream, keep-alive comments, a client that leaves, a busy session,
// a flood of chats whose model never stops, and a proposed change travelling
// from the model to the plan store.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/harness/run_registry.hpp"
#include "agent/harness/turn.hpp"
#include "agent/store/model_config.hpp"
#include "agent/store/session_store.hpp"
#include "core/async/blocking_pool.hpp"
#include "core/json/reader.hpp"
#include "server/agent_api/chat.hpp"
#include "server/app_state.hpp"
#include "server/peer/peer.hpp"
#include "server/plans/plan_store.hpp"
#include "server/routes/app_router.hpp"
#include "server/support/beast_request.hpp"
#include "server/support/fixture_assets.hpp"
#include "server/support/raw_conn.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"
#include "support/fake_llm_server.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace core_json = quarn_core::json;
using halvane_test::FakeLlmServer;
using halvane_test::ModelTurn;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Drives the chat route from a posted message to what it leaves behind. A typical test saves model
// settings, starts the server, queues the model's replies, posts, and then looks in three places:
// the bytes of the reply, the session store and the requests the fake received. Test and server
// share one AppState, so the store and the plans can be read directly while the server runs. The
// replies have to be queued before the post, because the turn calls the model at once. The
// local-access test runs the handler without a server, and the last two tests check only how
// events become bytes.
quarn_agent::model::AgentModelConfig model_config(const FakeLlmServer& llm,
                                                  std::string api = "chat-completions") {
  quarn_agent::model::AgentModelConfig c;
  c.model.id = "default";
  c.model.api = std::move(api);
  c.model.base_url = llm.base_url();
  c.model.model_id = "fake-model";
  c.model.key = "k";
  c.model.supports_tools = true;
  // Well above the 600 to 800 ms that the slow replies below hold back, so those tests see a slow
  // model and not a timed-out one.
  c.model.timeout_ms = 5000;
  return c;
}

// The events of a stream body; keep-alive comments come out as ":".
std::vector<std::string> frames(std::string_view body) {
  std::vector<std::string> out;
  while (!body.empty()) {
    const auto end = body.find("\n\n");
    // A tail without its blank line is kept as a last entry, so a stream cut off in the middle of
    // an event shows up in the comparison instead of vanishing.
    if (end == std::string_view::npos) {
      out.emplace_back(body);
      break;
    }
    out.emplace_back(body.substr(0, end));
    body.remove_prefix(end + 2);
  }
  return out;
}

// Gives the event's type, or a text starting with "?" when there is none. A frame that is not a
// data line, or whose JSON is no object, is returned whole after the "?", so a failed comparison
// of types shows the offending bytes. The 6 below is the length of "data: ".
std::string type_of(const std::string& frame) {
  if (frame == ":") return ":";
  if (!frame.starts_with("data: ")) return "?" + frame;
  auto v = core_json::parse(std::string_view(frame).substr(6));
  if (!v || !v->is_object()) return "?" + frame;
  const core_json::Value* t = v->as_object().find("type");
  return t && t->is_string() ? t->as_string() : "?";
}

// Reduces a stream to its sequence of types, in order and with repeats, for tests where ids and
// texts vary but the order of events is fixed.
std::vector<std::string> types(std::string_view body) {
  std::vector<std::string> out;
  for (const std::string& f : frames(body)) out.push_back(type_of(f));
  return out;
}

// Holds one data folder, one application state and one fake model for each test. The server exists
// only after start(), so post() and raw_post() need that call first; a test that changes the
// state's settings, such as the keep-alive interval, does so before it.
class ChatEndpoint : public ::testing::Test {
 protected:
  void start(bool configured = true) {
    if (configured) save(model_config(llm));
    halvane::routes::AppRoutes routes;
    routes.assets = &halvane_test::fixture_console_assets;
    routes.machine_name = [] { return std::string("plant-pc"); };
    server = std::make_unique<halvane_test::TestServer>(
        halvane::routes::app_service(state, std::move(routes)));
  }

  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this function: the
  // calling test runs on. Tests also call this after start(), between requests, and expect the
  // next chat to follow the new settings.
  void save(const quarn_agent::model::AgentModelConfig& config) {
    auto saved = quarn_agent::store::save_model_config(state->data_dir, config);
    ASSERT_TRUE(saved) << saved.error().joined();
  }

  // Adds the JSON content type unless the caller names one, which lets a test send a wrong type.
  // The name is compared with exact case. Each call uses a new client and returns with the
  // finished body; tests that must act while the stream is open use raw_post() on a RawConn.
  halvane_test::HttpReply post(std::string_view body, Headers headers = {}) {
    bool typed = false;
    for (const auto& [k, v] : headers) typed = typed || k == "Content-Type";
    if (!typed) headers.emplace_back("Content-Type", "application/json");
    halvane_test::TestClient client(server->port());
    return client.request("POST", "/api/agent/chat", std::move(headers), body);
  }

  // Builds only the text of the request, the caller sends it. Content-Length must count bytes,
  // which size() does: a Chinese character in these messages takes three.
  std::string raw_post(std::string_view body) const {
    return fmt::format(
        "POST /api/agent/chat HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
        "application/json\r\nContent-Length: {}\r\n\r\n{}",
        server->port(), body.size(), body);
  }

  // A store that cannot be read is recorded as a failure here and gives an empty list, so a check
  // for "no sessions" cannot pass unnoticed because of an error.
  std::vector<quarn_agent::store::SessionSummary> sessions() const {
    auto list = state->agent->sessions->list_sessions();
    EXPECT_TRUE(list);
    return list ? *list : std::vector<quarn_agent::store::SessionSummary>{};
  }

  // The result has two layers, a read that may fail and a session that may not exist. Both give an
  // empty list without a recorded failure, so callers check the size before they index.
  std::vector<quarn_agent::store::ChatMessageRecord> messages(const std::string& id) const {
    auto detail = state->agent->sessions->get_session(id);
    return detail && *detail ? (*detail)->messages
                             : std::vector<quarn_agent::store::ChatMessageRecord>{};
  }

  // The order of these members matters, as they are destroyed in reverse: the server goes first,
  // then the fake model, then the state, and the folder last, after everything that uses its
  // files.
  halvane_test::TempDir dir;
  std::shared_ptr<halvane::AppState> state = halvane_test::make_app_state(dir);
  FakeLlmServer llm;
  std::unique_ptr<halvane_test::TestServer> server;
};

TEST_F(ChatEndpoint, BodyRefusalsComeFirstAndStartNothing) {
  start();
  struct Row {
    std::string label;
    std::string body;
    std::string content_type;
    unsigned status;
  };
  // The statuses tell the stages apart: 415 for the type, 413 for the size, 400 for text that is
  // no JSON, 422 for JSON of the wrong shape. The large message is 3 * 2^20 = 3145728 bytes.
  const Row rows[] = {
      {"no message", R"({"session_id":null})", "application/json", 422},
      {"context null", R"({"message":"hi","context":null})", "application/json", 422},
      {"message a number", R"({"message":5})", "application/json", 422},
      {"not JSON", R"({"message":)", "application/json", 400},
      {"another type", R"({"message":"hi"})", "text/plain", 415},
      {"3 MiB", R"({"message":")" + std::string(3u << 20, 'a') + R"("})", "application/json", 413},
  };
  for (const Row& row : rows) {
    const auto reply = post(row.body, {{"Content-Type", row.content_type}});
    EXPECT_EQ(reply.status, row.status) << row.label << ": " << reply.body;
    // These refusals are plain text, unlike the JSON error that a missing model configuration gets
    // in the next test.
    EXPECT_NE(reply.header("Content-Type").value_or("").find("text/plain"), std::string::npos)
        << row.label;
  }
  EXPECT_TRUE(sessions().empty());
  EXPECT_EQ(llm.request_count(), 0u);
}

TEST_F(ChatEndpoint, UnconfiguredModelIsRefusedWithoutAStream) {
  start(false);
  auto disabled = model_config(llm);
  disabled.model.enabled = false;
  // The empty entry has to come first: once the disabled settings are saved they stay in the
  // folder, and the case of no settings at all could no longer be reached.
  const std::optional<quarn_agent::model::AgentModelConfig> settings[] = {std::nullopt, disabled};
  for (const auto& s : settings) {
    if (s) save(*s);
    const auto reply = post(R"({"message":"hi"})");
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body,
              fmt::format(R"({{"error":"{}"}})", halvane::agent_api::kModelNotConfigured));
  }
  EXPECT_TRUE(sessions().empty());
}

TEST_F(ChatEndpoint, ForeignPagesAndHostsAreRefusedBeforeAnyTurn) {
  start();
  // Were a turn to start by mistake, it would find a working model and leave a session and a
  // request behind, which the checks at the end would see.
  llm.enqueue_turn(ModelTurn::say({"不该出现"}));
  struct Row {
    std::string label;
    Headers headers;
    std::string body;
  };
  const Row rows[] = {
      {"cross-site page", {{"Origin", "http://evil.example"}}, ""},
      {"rebinding",
       {{"Host", "evil.example"}, {"Origin", "http://evil.example"}},
       R"({"error":"拒绝未知主机名的请求：evil.example"})"},
  };
  for (const Row& row : rows) {
    const auto reply = post(R"({"message":"hi"})", row.headers);
    EXPECT_EQ(reply.status, 403u) << row.label;
    // An empty body in a row means that only the status is compared.
    if (!row.body.empty()) EXPECT_EQ(reply.body, row.body) << row.label;
  }
  // A turn can go on apart from the request that started it, so one begun by mistake gets a moment
  // to show before the store and the fake are checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sessions().empty());
  EXPECT_EQ(llm.request_count(), 0u);
}

TEST_F(ChatEndpoint, StreamCarriesEachEventAsOneDataLine) {
  start();
  llm.enqueue_turn(ModelTurn::say({"第一行\n", "第二行"}));
  const auto reply = post(R"({"message":"  你好  "})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(reply.header("Cache-Control"), "no-cache");
  // The session id is made by the server, so it is read back from the store and put into the
  // expected bytes, together with the title.
  const auto list = sessions();
  ASSERT_EQ(list.size(), 1u);
  const std::string& id = list[0].id;
  // Doubled braces are literal ones for fmt. The newline inside the answer must appear as the two
  // characters \n of a JSON escape: a raw one would split the data line in two.
  EXPECT_EQ(reply.body,
            fmt::format(
                "data: {{\"type\":\"session\",\"session_id\":\"{0}\",\"title\":\"{1}\"}}\n\n"
                "data: {{\"type\":\"delta\",\"text\":\"第一行\\n\"}}\n\n"
                "data: {{\"type\":\"delta\",\"text\":\"第二行\"}}\n\n"
                "data: {{\"type\":\"done\",\"session_id\":\"{0}\",\"content\":\"第一行\\n第二行\","
                "\"rounds\":1,\"stopped\":false,\"usage\":{{\"input\":0,\"output\":0,"
                "\"total\":0}}}}\n\n",
                id, list[0].title));
  const auto stored = messages(id);
  ASSERT_EQ(stored.size(), 2u);
  // The spaces around the posted message are gone in the stored one, and the two deltas are stored
  // as a single answer.
  EXPECT_EQ(stored[0].content, "你好");
  EXPECT_EQ(stored[1].content, "第一行\n第二行");
}

TEST_F(ChatEndpoint, KeepAliveCommentsFillOnlyTheSilence) {
  state->agent->chat_keep_alive = 200ms;
  start();
  auto stalled = FakeLlmServer::render_chat(ModelTurn::say({"终于"}), true);
  stalled.delay_before_head = 700ms;
  llm.enqueue_raw(FakeLlmServer::kChatPath, std::move(stalled));
  const auto reply = post(R"({"message":"慢慢来"})");
  ASSERT_EQ(reply.status, 200u);
  const auto got = types(reply.body);
  ASSERT_GE(got.size(), 4u) << reply.body;
  EXPECT_EQ(got.front(), "session");
  EXPECT_EQ(got.back(), "done");
  std::size_t comments = 0;
  // Counts between the session event and the last two entries, which are checked by name below.
  // For session, three comments, delta, done there are 6 entries, and i runs from 1 to 3. Writing
  // i + 2 on the left avoids an unsigned subtraction.
  for (std::size_t i = 1; i + 2 < got.size(); ++i) comments += got[i] == ":";
  // 700 ms of silence at 200 ms a comment, each wait starting after the last output.
  EXPECT_GE(comments, 2u) << reply.body;
  EXPECT_LE(comments, 4u) << reply.body;
  EXPECT_EQ(got[got.size() - 2], "delta") << "no comment between the answer's events";
  for (const std::string& f : frames(reply.body))
    EXPECT_TRUE(f == ":" || f.starts_with("data: {")) << f;
}

TEST_F(ChatEndpoint, TurnOutlivesAClientThatLeaves) {
  start();
  auto slow = FakeLlmServer::render_chat(ModelTurn::say({"前半", "后半"}), true);
  // The pause after the head leaves time for the client to go before the answer's text arrives.
  slow.stall_after_head = 600ms;
  llm.enqueue_raw(FakeLlmServer::kChatPath, std::move(slow));
  std::string id;
  {
    halvane_test::RawConn conn(server->port());
    ASSERT_TRUE(conn.send(raw_post(R"({"message":"说完"})")));
    std::string bytes;
    ASSERT_TRUE(conn.read_until("\"type\":\"session\"", 3s, bytes)) << bytes;
  }
  std::vector<quarn_agent::store::ChatMessageRecord> stored;
  // Nobody is left to receive the done event, so the store is polled, for about 5 s at most, until
  // it holds both the question and the answer.
  for (int i = 0; i < 100 && stored.size() < 2; ++i) {
    std::this_thread::sleep_for(50ms);
    const auto list = sessions();
    if (!list.empty()) stored = messages(list[0].id);
  }
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content, "前半后半");
}

TEST_F(ChatEndpoint, SecondRequestForABusySessionGetsItsOwnRefusal) {
  start();
  auto slow = FakeLlmServer::render_chat(ModelTurn::say({"慢答"}), true);
  // Keeps the first turn running while the second request is made and answered.
  slow.delay_before_head = 800ms;
  llm.enqueue_raw(FakeLlmServer::kChatPath, std::move(slow));

  halvane_test::RawConn first(server->port());
  ASSERT_TRUE(first.send(raw_post(R"({"message":"第一问"})")));
  std::string first_bytes;
  ASSERT_TRUE(first.read_until("\"type\":\"session\"", 3s, first_bytes)) << first_bytes;
  const auto list = sessions();
  ASSERT_EQ(list.size(), 1u);

  const auto second = post(fmt::format(R"({{"session_id":"{}","message":"第二问"}})", list[0].id));
  EXPECT_EQ(second.status, 200u);
  // The status is 200 because this refusal travels as an error event inside a stream that has
  // already opened, unlike the refusals that come before any stream.
  EXPECT_EQ(types(second.body), (std::vector<std::string>{"session", "error"})) << second.body;
  EXPECT_NE(second.body.find("当前对话仍在回答中"), std::string::npos);

  EXPECT_TRUE(first.read_until("\"type\":\"done\"", 5s, first_bytes)) << first_bytes;
  EXPECT_NE(first_bytes.find("慢答"), std::string::npos);
  // One question and one answer: the refused question was not added to the session.
  EXPECT_EQ(messages(list[0].id).size(), 2u);
}

// More chats than the process-wide pool has threads, each with a model that
// drips for ever: the turns beyond the bound are refused with the text that
// says so, and while the others run the pool still serves other work and the
// routes that need it answer.
TEST_F(ChatEndpoint, ChatsWhoseModelNeverEndsLeaveThePoolFree) {
  start();
  std::vector<std::string> drops;
  // 600 pieces at 200 ms make about 120 s of output, more than the test needs, so no chat frees
  // its place by finishing.
  for (int i = 0; i < 600; ++i)
    drops.push_back(R"(data: {"choices":[{"delta":{"content":"滴"}}]})" "\n\n");
  const std::size_t bound = state->agent->runs->max_running();
  // At least 4 chats more than either limit. With 8 threads and a bound of 6, for example, 12
  // chats are sent, of which 6 must drip and 6 be refused.
  const std::size_t chats = std::max(quarn_core::default_blocking_pool().max_threads(), bound) + 4;
  for (std::size_t i = 0; i < chats; ++i)
    llm.enqueue_raw(FakeLlmServer::kChatPath,
                    halvane_test::ScriptedReply::chunked(
                        200, {{"Content-Type", "text/event-stream"}}, drops, 200ms));

  std::vector<std::unique_ptr<halvane_test::RawConn>> conns;
  for (std::size_t i = 0; i < chats; ++i) {
    const std::string body = fmt::format(R"({{"message":"第 {} 问"}})", i);
    conns.push_back(std::make_unique<halvane_test::RawConn>(server->port()));
    ASSERT_TRUE(conns.back()->send(fmt::format(
        "POST /api/agent/chat HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        server->port(), body.size(), body)));
  }
  // A refused stream ends and the connection closes; a running one drips.
  const std::string refusal =
      fmt::format(fmt::runtime(quarn_agent::harness::kTooManyTurns), bound);
  std::size_t dripping = 0;
  std::size_t refused = 0;
  // Which chats win a place is not fixed, as the connections are served concurrently, so outcomes
  // are counted and not tied to an index. When the marker is not found, bytes still holds what was
  // read and is searched for the refusal.
  for (auto& conn : conns) {
    std::string bytes;
    if (conn->read_until(R"("type":"delta")", 20s, bytes))
      ++dripping;
    else if (bytes.find(refusal) != std::string::npos)
      ++refused;
    else
      ADD_FAILURE() << "neither dripping nor refused: " << bytes;
  }
  EXPECT_EQ(dripping, bound);
  EXPECT_EQ(refused, chats - bound);

  // The pool serves another job, and routes that read files answer.
  std::promise<void> ran;
  quarn_core::default_blocking_pool().post([&ran] { ran.set_value(); });
  // If running turns held the pool's threads, this job would stay queued and the wait would time
  // out.
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  for (const char* target : {"/api/health", "/api/agent/sessions"}) {
    halvane_test::RawConn probe(server->port());
    ASSERT_TRUE(probe.send(fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", target,
        server->port())));
    const auto got = probe.read_until_close(5s);
    EXPECT_TRUE(got.closed) << target;
    EXPECT_EQ(halvane_test::first_status(got.bytes), 200u) << target;
  }

  // The scripted replies would go on for a long time, so the turns are cancelled first and then
  // waited for, before the fixture's state and folder are taken down.
  state->agent->runs->cancel_all();
  EXPECT_TRUE(state->agent->runs->wait_idle(10s));
}

// Round 1 proposes a rename, round 2 answers: the card is pending, the plan
// is held, and the project is unchanged, whichever protocol carries the turn.
TEST_F(ChatEndpoint, ProposedChangeReachesThePlanStoreOnly) {
  halvane_test::ProjectDir project(dir.data_dir());
  project.tags({halvane_test::tag_named("T1")});
  project.history({});
  // Starts without settings because each pass of the loop saves its own, with a different
  // protocol, while the server keeps running.
  start(false);
  for (const std::string api : {"chat-completions", "responses", "anthropic"}) {
    save(model_config(llm, api));
    ModelTurn propose;
    propose.tool_calls.push_back(
        {"call-1", "quarn_plan_change", R"({"action":"rename_tag","from":"T1","to":"T2"})"});
    // One chat takes two replies: the first asks for the tool, the second is given after the
    // tool's result has gone back to the model.
    llm.enqueue_turn(std::move(propose));
    llm.enqueue_turn(ModelTurn::say({"请确认改名"}));

    const auto reply = post(R"({"message":"把 T1 改成 T2"})");
    ASSERT_EQ(reply.status, 200u) << api;
    EXPECT_EQ(types(reply.body), (std::vector<std::string>{"session", "tool_start", "plan_card",
                                                           "tool_done", "delta", "done"}))
        << api << "\n"
        << reply.body;
    std::string plan_id;
    for (const std::string& f : frames(reply.body)) {
      if (type_of(f) != "plan_card") continue;
      auto v = core_json::parse(std::string_view(f).substr(6));
      const core_json::Object& card = v->as_object().find("card")->as_object();
      EXPECT_EQ(*card.find("status"), core_json::Value("pending")) << api;
      plan_id = card.find("plan_id")->as_string();
    }
    ASSERT_FALSE(plan_id.empty()) << api;
    // The plan is in the store under the id the card showed, while the file still lacks the new
    // name. Since nothing was applied, T1 is there to be renamed again in the next pass.
    EXPECT_TRUE(state->plans->snapshot().contains(plan_id)) << api;
    EXPECT_EQ(halvane_test::ProjectDir::bytes(project.file("tags.json")).find("\"T2\""),
              std::string::npos)
        << api;
  }
}

// The handler itself with the peer stamp set by hand: whether the request is
// local shows in what the tools may prepare. A push plan is for this computer
// only, so the model reads the refusal exactly when the request is not local.
TEST_F(ChatEndpoint, LocalFlagLimitsWhatTheToolsMayPrepare) {
  save(model_config(llm));
  constexpr std::string_view kPushLocalOnly = "下发工程只能在服务所在电脑上（本机访问）发起";
  struct Row {
    std::optional<std::string> peer;
    std::optional<std::string> host;
    bool local;
  };
  // A request counts as local only when the peer and the Host both name loopback. The later rows
  // break one side at a time: a LAN address as Host, a foreign peer, no Host, and a machine name
  // as Host.
  const Row rows[] = {
      {"127.0.0.1", "localhost:8620", true},
      {"::1", "[::1]:8620", true},
      {"127.0.0.1", "192.168.1.20:8620", false},
      {"10.0.0.5", "localhost", false},
      {"127.0.0.1", std::nullopt, false},
      {"127.0.0.1", "plant-pc:8620", false},
  };
  for (const Row& row : rows) {
    const std::string label = row.peer.value_or("-") + " " + row.host.value_or("-");
    ModelTurn propose;
    propose.tool_calls.push_back(
        {"call-1", "quarn_plan_change", R"({"action":"push_project","target":"t1"})"});
    llm.enqueue_turn(std::move(propose));
    llm.enqueue_turn(ModelTurn::say({"好"}));
    // The fake's list of requests grows over all rows, so each row measures from its own start:
    // the first goes from 0 to 2, the sixth from 10 to 12.
    const std::size_t before = llm.request_count();

    const std::string body = R"({"message":"下发工程"})";
    std::string raw = "POST /api/agent/chat HTTP/1.1\r\n";
    if (row.host) raw += "Host: " + *row.host + "\r\n";
    if (row.peer) raw += std::string(halvane::peer::kPeerIpHeader) + ": " + *row.peer + "\r\n";
    raw += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                       body.size(), body);
    boost::asio::io_context ioc;
    halvane_test::BeastRequest request(ioc, raw);
    auto served = [](const halvane::AppState& s,
                     halvane::http::Request& r) -> quarn_core::Async<std::string> {
      halvane::http::Response reply = co_await halvane::agent_api::chat(s, r);
      // A reply without a stream is returned as its plain text. That text is no data line, so
      // type_of() marks it with "?" and the check for a final done event fails with the text
      // shown.
      auto* stream = std::get_if<std::shared_ptr<halvane::http::BodyStream>>(&reply.payload());
      if (stream == nullptr) co_return std::string(reply.body_text());
      std::string out;
      while (auto piece = co_await (*stream)->next()) out += *piece;
      co_return out;
    };
    const std::string events = halvane_test::run_awaitable(ioc, served(*state, request.request()));
    ASSERT_EQ(types(events).back(), "done") << label << "\n" << events;
    const auto requests = llm.requests();
    ASSERT_EQ(requests.size(), before + 2) << label;
    // The tool's result is sent to the model in the second request of the turn, so the refusal is
    // looked for in the last request body, not in the stream.
    const bool refused = requests.back().body.find(kPushLocalOnly) != std::string::npos;
    EXPECT_EQ(refused, !row.local) << label;
  }
}

// Deltas are written without the general event writer: the bytes must be
// the ones it writes, an escape at any place of the eight-byte steps included.
TEST(ChatEventFrame, DeltaWrittenStraightMatchesTheGeneralWriter) {
  namespace h = quarn_agent::harness;
  // The escapes sit on the edges of the steps: the quote in "abcdefg\"" is at index 7, the last
  // byte of the first eight, and the backslash in the next text is at index 8, just after them.
  // The last text is given its length of 8, since a plain literal would end at the zero byte.
  const std::string texts[] = {
      "",
      "abcdefghij0123456789",
      "\"quoted\"",
      "abcdefg\"",
      "abcdefgh\\",
      "0123456789abcde\n",
      "0123456789abcdef\x01tail",
      "tail\x1f",
      "\x7f \x20/",
      "中文字符串——超过八个字节",
      "\xe2\x80\xa8 line separator",
      std::string("nul\0byte", 8),
  };
  for (const std::string& text : texts) {
    const h::ChatEvent event = h::DeltaEvent{text};
    EXPECT_EQ(halvane::agent_api::event_frame(event), "data: " + h::to_compact(event) + "\n\n")
        << text;
  }
}

// Events already queued leave in one write, in order, whatever their kinds.
TEST(ChatEventFrame, QueuedEventsLeaveTogetherInOrder) {
  namespace h = quarn_agent::harness;
  auto [sender, receiver] = h::make_event_queue();
  // Deltas alternate with other kinds, and one holds a quote that needs escaping, so the direct
  // and the general way of writing both have a part in the same joined output.
  const std::vector<h::ChatEvent> sent = {
      h::SessionEvent{"s-1", "新对话"}, h::DeltaEvent{"甲"},
      h::ToolStartEvent{"c1", "quarn_list_tags", "位号"}, h::DeltaEvent{"乙\""},
      h::ErrorEvent{"坏了"}};
  std::string expected;
  for (const h::ChatEvent& e : sent) {
    expected += halvane::agent_api::event_frame(e);
    sender.send(e);
  }
  { auto gone = std::move(sender); }
  // The sender has been destroyed by now, so the stream can empty the queue and then end; with a
  // sender still alive the loop below would go on waiting.
  auto stream = halvane::agent_api::chat_event_stream(std::move(receiver), 10s);
  auto drain = [](std::shared_ptr<halvane::http::BodyStream> s)
      -> quarn_core::Async<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto piece = co_await s->next()) out.push_back(std::move(*piece));
    co_return out;
  };
  const auto pieces = halvane_test::run_awaitable(drain(std::move(stream)));
  // Exactly one piece is expected, the five frames joined. The same bytes spread over several
  // pieces would fail.
  EXPECT_EQ(pieces, std::vector<std::string>{expected});
}

}  // namespace
