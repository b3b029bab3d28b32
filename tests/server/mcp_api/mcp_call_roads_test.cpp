// The roads a tool call takes, over one real project: POST /mcp through the
// router, the chat agent's tool host, and the command-line client (which
// calls /mcp over loopback). Each refuses the same arguments with the same
// text before any work: wrong types, missing required ones, arrays past their
// declared item limit, texts past their declared length. A reply past the cap
// is not handed back on /mcp nor to the agent.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "server/agent_api/server_tool_host.hpp"
#include "server/app_state.hpp"
#include "server/mcp_api/checked_call.hpp"
#include "server/mcp_api/tool_limits.hpp"
#include "server/plans/plan_store.hpp"
#include "server/support/mcp_tools_fixture.hpp"
#include "support/client/client_fixture.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"

namespace {

namespace json = quarn_core::json;
namespace fs = std::filesystem;
using halvane::agent_api::ServerToolHost;
using quarn_agent::harness::ToolCallResult;

// A JSON array of `n` elements, each `element`.
std::string array_of(std::size_t n, std::string_view element) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += element;
  }
  return out + "]";
}

// A JSON array of the names T0, T1, ...
std::string names(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"T" : "\"T") + std::to_string(i) + "\"";
  return out + "]";
}

std::string repeated(std::size_t n, std::string_view piece) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The -32602 message of a tools/call through POST /mcp; empty when it was not refused.
std::string mcp_refusal(halvane_test::ToolServer& server, const std::string& tool,
                        const std::string& arguments) {
  const auto reply = server.post(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" +
                                 tool + R"(","arguments":)" + arguments + "}}");
  EXPECT_EQ(reply.status, 200u) << reply.body.substr(0, 300);
  const auto envelope = json::parse(reply.body);
  if (!envelope || !envelope->is_object()) return "<not JSON> " + reply.body.substr(0, 300);
  const json::Value* error = envelope->as_object().find("error");
  if (!error) return {};
  EXPECT_EQ(*error->as_object().find("code"), json::Value(-32602)) << reply.body.substr(0, 300);
  return error->as_object().find("message")->as_string();
}

// The agent's failed call text holds the message under "error"; empty when it ran.
std::string agent_refusal(const ToolCallResult& got) {
  if (got.ok) return {};
  const auto parsed = json::parse(got.text);
  if (!parsed || !parsed->is_object()) return "<not an error object> " + got.text.substr(0, 300);
  const json::Value* error = parsed->as_object().find("error");
  return error && error->is_string() ? error->as_string() : "<no error> " + got.text.substr(0, 300);
}

ToolCallResult agent_call(halvane_test::ToolServer& server, const std::string& tool,
                          const std::string& arguments) {
  const ServerToolHost host(*server.state, true);
  return halvane_test::run_awaitable(host.call_tool(tool, *json::parse(arguments)));
}

// The error of the client's output line; empty when the call succeeded.
std::string client_refusal(halvane_test::ToolServer& server, const std::string& tool,
                           const std::string& arguments) {
  const auto run =
      halvane_test::run_quarn({tool, "--json", arguments}, {{"QUARN_SERVER", server.url()}});
  const auto line = nlohmann::json::parse(run.out, nullptr, false);
  if (!line.is_object()) return "<not a JSON line> " + run.out + run.err;
  if (run.status == 0) return {};
  return line.value("error", "<no error> " + run.out);
}

struct Road {
  std::string tool;
  std::string arguments;  // JSON text
  std::string message;    // the refusal, the same on every road
  bool by_client = true;  // the client refuses a name it does not list by itself
};

std::vector<Road> refused_roads() {
  const std::string history = "quarn_history_query";
  return {
      // A boolean sent as text used to read as absent on the agent's road.
      {"quarn_tags_list", R"({"used":"true"})",
       "quarn_tags_list 的参数不合要求：参数 used 应为 boolean，收到的是 string"},
      {"quarn_alarms_summary", R"({"include_rules":"true"})",
       "quarn_alarms_summary 的参数不合要求：参数 include_rules 应为 boolean，收到的是 string"},
      {history, R"({"tags":"T1"})", history + " 的参数不合要求：参数 tags 应为 array，收到的是 string"},
      {history, R"({"hours":2})", history + " 的参数不合要求：缺少必填参数 tags（应为 array）"},
      // Arrays past their declared item limit.
      {history, R"({"tags":)" + names(101) + "}",
       history + " 的参数不合要求：参数 tags 最多 100 项，收到的是 101 项"},
      {"quarn_read_ondemand", R"({"tags":)" + names(101) + "}",
       "quarn_read_ondemand 的参数不合要求：参数 tags 最多 100 项，收到的是 101 项"},
      {"quarn_patch_screen", R"({"id":"s1","ops":)" + array_of(1001, "{}") + "}",
       "quarn_patch_screen 的参数不合要求：参数 ops 最多 1000 项，收到的是 1001 项"},
      {"quarn_plan_change", R"({"action":"upsert_tags","tags":)" + array_of(5001, "{}") + "}",
       "quarn_plan_change 的参数不合要求：参数 tags 最多 5000 项，收到的是 5001 项"},
      // Texts a tool repeats in its answer, past their declared length.
      {history, R"({"tags":[")" + std::string(65, 'T') + R"("]})",
       history + " 的参数不合要求：参数 tags[0] 最长 64 个字符，收到的是 65 个字符"},
      {"quarn_oee_summary", R"({"shift_id":")" + std::string(129, 'd') + R"("})",
       "quarn_oee_summary 的参数不合要求：参数 shift_id 最长 128 个字符，收到的是 129 个字符"},
      // Characters, not bytes: 129 three-byte characters.
      {"quarn_oee_summary", R"({"screen_id":")" + repeated(129, "班") + R"("})",
       "quarn_oee_summary 的参数不合要求：参数 screen_id 最长 128 个字符，收到的是 129 个字符"},
      {"quarn_oee_summary", R"({"date":")" + std::string(33, '2') + R"("})",
       "quarn_oee_summary 的参数不合要求：参数 date 最长 32 个字符，收到的是 33 个字符"},
      {"quarn_no_such_tool", "{}", "未知的 MCP 工具：quarn_no_such_tool", false},
  };
}

class McpCallRoads : public ::testing::Test {
 protected:
  McpCallRoads() {
    server_.project.tags({halvane_test::tag_named("T0"), halvane_test::tag_named("T1")});
    server_.project.screen(halvane_test::ScreenBuilder("s1").unit("P1", "泵", {"T0"}).build());
  }
  halvane_test::ToolServer server_;
};

TEST_F(McpCallRoads, EveryRoadRefusesTheSameArgumentsWithTheSameText) {
  const auto before = halvane_test::ProjectDir::files_below(server_.data_dir());
  for (const Road& r : refused_roads()) {
    const std::string label = r.tool + " " + r.arguments.substr(0, 80);
    EXPECT_EQ(mcp_refusal(server_, r.tool, r.arguments), r.message) << "/mcp " << label;
    EXPECT_EQ(agent_refusal(agent_call(server_, r.tool, r.arguments)), r.message)
        << "agent " << label;
    if (r.by_client)
      EXPECT_EQ(client_refusal(server_, r.tool, r.arguments), r.message) << "client " << label;
  }
  // Nothing ran: no plan held, no file written.
  EXPECT_EQ(halvane_test::ProjectDir::files_below(server_.data_dir()), before);
  EXPECT_TRUE(server_.state->plans->snapshot().empty());
}

// At each limit the call still reaches its tool, on every road (what the
// tool then answers is its own matter).
TEST_F(McpCallRoads, AtTheLimitsTheToolRuns) {
  constexpr std::string_view kRefused = "的参数不合要求";
  const std::string at_limits[][2] = {
      {"quarn_tags_list", R"({"used":true})"},
      {"quarn_history_query", R"({"tags":)" + names(100) + "}"},
      {"quarn_history_query", R"({"tags":[")" + std::string(64, 'T') + R"("]})"},
      {"quarn_oee_summary", R"({"shift_id":")" + std::string(128, 'd') + R"("})"},
      {"quarn_oee_summary", R"({"screen_id":")" + repeated(128, "班") + R"("})"},
  };
  for (const auto& [tool, arguments] : at_limits) {
    const std::string label = tool + " " + arguments.substr(0, 80);
    EXPECT_EQ(mcp_refusal(server_, tool, arguments), "") << "/mcp " << label;
    const ToolCallResult got = agent_call(server_, tool, arguments);
    EXPECT_EQ(got.text.find(kRefused), std::string::npos) << "agent " << label << ": " << got.text;
    const std::string client = client_refusal(server_, tool, arguments);
    EXPECT_EQ(client.find(kRefused), std::string::npos) << "client " << label << ": " << client;
    EXPECT_EQ(client.find("<not"), std::string::npos) << "client " << label << ": " << client;
  }
}

// A tool answer past the reply cap: on /mcp the -32000 error with the
// request's id, to the agent a failed call with the same text; below the cap
// both get the answer.
TEST_F(McpCallRoads, AnswerPastTheReplyCapIsNotHandedBack) {
  using halvane::mcp_api::kMaxReplyBytes;
  // 500 rows of 40,000 bytes each pass 16 MiB; 300 rows stay below it.
  std::vector<quarn_core::tag_table::TagDef> tags;
  for (int i = 0; i < 500; ++i) {
    auto tag = halvane_test::tag_named("T" + std::to_string(i));
    tag.desc = std::string(40'000, 'x');
    tags.push_back(std::move(tag));
  }
  server_.project.tags(tags);
  const std::string message = halvane::mcp_api::reply_too_large_text(kMaxReplyBytes);
  EXPECT_EQ(message, "回复超过 16777216 字节上限：此请求已执行，结果未能返回");

  const struct {
    std::string arguments;
    bool past;
  } rows[] = {{R"({"limit":500})", true}, {R"({"limit":300})", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arguments);
    const auto reply = server_.post(
        R"({"jsonrpc":"2.0","id":"big","method":"tools/call","params":{"name":"quarn_tags_list","arguments":)" +
        row.arguments + "}}");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_LE(reply.body.size(), kMaxReplyBytes);
    const ToolCallResult got = agent_call(server_, "quarn_tags_list", row.arguments);
    if (!row.past) {
      EXPECT_GT(reply.body.size(), std::size_t{12'000'000});
      EXPECT_NE(reply.body.find(R"("result":)"), std::string::npos) << reply.body.substr(0, 200);
      EXPECT_TRUE(got.ok) << got.text.substr(0, 200);
      continue;
    }
    EXPECT_EQ(reply.body, R"({"error":{"code":-32000,"message":")" + message +
                              R"("},"id":"big","jsonrpc":"2.0"})");
    EXPECT_EQ(agent_refusal(got), message);
  }
}

}  // namespace
