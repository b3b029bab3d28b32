/*
 * Drives the client's blocking HTTP calls against a gateway that plays scripted replies, and
 * checks how text arguments become typed JSON. A transport test scripts the reply first, builds a
 * ClientContext for the gateway's address, then makes the call through list_tools, block_on_mcp or
 * get_json. It compares the parsed result or the exact error message, and often the unreachable
 * flag, which is set when no connection could be made. The argument tests need no server.
 */
#include "client/client_transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "support/fake_ulto_gateway.hpp"

namespace {

using namespace std::chrono_literals;
using quarn_client::ClientContext;
using quarn_client::ClientSettings;
using halvane_test::FakeUltoGateway;
using halvane_test::ScriptedReply;
namespace core_json = quarn_core::json;

core_json::Value parse(std::string_view text) { return *core_json::parse(text); }

// The context carries two limits: call_secs bounds tools/call and fixed bounds the tool list, so a
// test can shorten one without the other.
ClientContext context(const std::string& server, std::uint64_t call_secs = 300,
                      std::chrono::milliseconds fixed = 10s) {
  auto ctx = ClientContext::create(ClientSettings{server, call_secs, fixed});
  // A fatal ASSERT cannot be used here, because it returns without a value and this function has
  // to return one.
  EXPECT_TRUE(ctx.has_value());
  return std::move(*ctx);
}

TEST(ClientMcp, RequestBodyIsSortedJsonRpcWithIdOne) {
  FakeUltoGateway gw;
  gw.set_default("/mcp", ScriptedReply::json(R"({"result":{"tools":[]}})"));
  const auto ctx = context(gw.base_url());
  ASSERT_TRUE(quarn_client::list_tools(ctx).has_value());
  const auto requests = gw.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/mcp");
  // The exact text fixes the key order and shows that params is sent as an empty object even when
  // there is nothing to pass.
  EXPECT_EQ(requests[0].body, R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

// The body decides, not the status: a 500 that carries a result is a success. An error member wins
// over a result even when it is null, and its message is passed on if it is text. A JSON reply
// with neither member, even an array, reads as null.
TEST(ClientMcp, ReplyMatrix) {
  const struct {
    const char* name;
    ScriptedReply reply;
    std::optional<std::string> want_result;  // compact JSON
    std::string want_error;                  // with "{url}" for the endpoint
  } rows[] = {
      {"500 with a result", ScriptedReply::json(R"({"result":{"x":1}})", 500), R"({"x":1})", ""},
      {"404 page",
       ScriptedReply{.status = 404, .headers = {{"Content-Type", "text/html"}}, .body = "<html>"},
       std::nullopt, "{url} 回的不是 MCP 应答（HTTP 404 Not Found）"},
      {"error text", ScriptedReply::json(R"({"error":"bad"})"), std::nullopt, "服务端报错"},
      {"error null", ScriptedReply::json(R"({"error":null,"result":1})"), std::nullopt, "服务端报错"},
      {"error message", ScriptedReply::json(R"({"error":{"code":-32602,"message":"缺 id"}})"),
       std::nullopt, "缺 id"},
      {"error message not text", ScriptedReply::json(R"({"error":{"message":5}})"), std::nullopt,
       "服务端报错"},
      {"array reply", ScriptedReply::json("[1,2]"), "null", ""},
      {"no result", ScriptedReply::json(R"({"id":1})"), "null", ""},
      {"time-out in the body",
       ScriptedReply{.body = R"({"result":{"x":1}})", .stall_after_head = 30s,
                     .body_bytes_before_stall = 4},
       std::nullopt, "{url} 回的不是 MCP 应答（HTTP 200 OK）"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeUltoGateway gw;
    gw.set_default("/mcp", row.reply);
    // The last row stalls for 30 s after 4 bytes of the body, so the limit of 1 s ends it. The
    // head has arrived by then, so the failure is told as a bad reply with status 200, not as a
    // time-out.
    const auto ctx = context(gw.base_url(), 300, 1s);
    const auto got = quarn_client::block_on_mcp(ctx, "tools/list", core_json::Object{});
    if (row.want_result) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(core_json::to_compact(*got), *row.want_result);
    } else {
      ASSERT_FALSE(got.has_value());
      std::string want = row.want_error;
      // The gateway's address is known only at run time, so the table holds a mark of 5 characters
      // that is replaced here.
      if (const auto at = want.find("{url}"); at != std::string::npos)
        want.replace(at, 5, gw.base_url() + "/mcp");
      EXPECT_EQ(got.error().message, want);
      EXPECT_FALSE(got.error().unreachable);
    }
  }
}

// A well-formed reply one byte past the client's cap is told as too large,
// with the cap, on both roads; at the cap it is read.
TEST(ClientReplyCap, PastTheCapSaysSoAndNamesTheCap) {
  constexpr std::size_t kCap = std::size_t{32} << 20;
  const std::string head = R"({"result":")";
  const std::string tail = R"("})";
  const struct {
    std::size_t bytes;
    bool read;
  } rows[] = {{kCap, true}, {kCap + 1, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    // The wrapping takes 11 + 2 bytes, so the cap leaves room for 33,554,419 filler characters.
    // The size counted is that of the whole body, not of the string inside.
    const std::string body = head + std::string(row.bytes - head.size() - tail.size(), 'x') + tail;
    FakeUltoGateway gw;
    gw.set_default("/mcp", ScriptedReply::json(body));
    gw.set_default("/api/health", ScriptedReply::json(body));
    const auto ctx = context(gw.base_url());
    const std::string mcp_url = gw.base_url() + "/mcp";
    const std::string health_url = gw.base_url() + "/api/health";

    const auto called = quarn_client::block_on_mcp(ctx, "tools/call", core_json::Object{});
    const auto got = quarn_client::get_json(ctx, health_url);
    if (row.read) {
      ASSERT_TRUE(called.has_value()) << called.error().message;
      // The full length shows that a reply at the cap is not cut short.
      EXPECT_EQ(called->as_string().size(), row.bytes - head.size() - tail.size());
      ASSERT_TRUE(got.has_value()) << got.error().message;
      continue;
    }
    ASSERT_FALSE(called.has_value());
    EXPECT_EQ(called.error().message,
              mcp_url + " 回的应答太大：超过了客户端 33554432 字节（32 MiB）的上限");
    EXPECT_FALSE(called.error().unreachable);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message,
              health_url + " 回的应答太大：超过了客户端 33554432 字节（32 MiB）的上限");
  }
}

// A reply without a usable tool list counts as no tools, not as an error, whether tools is absent,
// an object, or the result is a number.
TEST(ClientMcp, ToolListIsEmptyUnlessAnArray) {
  for (const char* body : {R"({"result":{}})", R"({"result":{"tools":{"a":1}}})", R"({"result":7})"}) {
    SCOPED_TRACE(body);
    FakeUltoGateway gw;
    gw.set_default("/mcp", ScriptedReply::json(body));
    const auto tools = quarn_client::list_tools(context(gw.base_url()));
    ASSERT_TRUE(tools.has_value());
    EXPECT_TRUE(tools->empty());
  }
}

TEST(ClientMcp, SilentServerTimesOutListAndCallByTheirOwnLimits) {
  FakeUltoGateway gw;
  gw.set_default("/mcp", ScriptedReply{.body = "{}", .delay_before_head = 30s});
  // The limits are set apart, 1 s for a call and 300 ms for the list, so the measured times tell
  // which one was applied.
  const auto ctx = context(gw.base_url(), 1, 300ms);
  const std::string want = gw.base_url() + " 没在限定时间内回话（--timeout 调长）";

  auto started = std::chrono::steady_clock::now();
  const auto listed = quarn_client::list_tools(ctx);
  const auto list_took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message, want);
  EXPECT_FALSE(listed.error().unreachable);
  // The list keeps its fixed limit whatever the call's is.
  EXPECT_LT(list_took, 1s);

  started = std::chrono::steady_clock::now();
  const auto called = quarn_client::block_on_mcp(ctx, "tools/call", core_json::Object{});
  const auto call_took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(called.has_value());
  EXPECT_EQ(called.error().message, want);
  // The bound lies a little below the 1 s limit to allow for timer slack, and well above the 300
  // ms of the list.
  EXPECT_GE(call_took, 900ms);
}

TEST(ClientMcp, NoServerIsUnreachable) {
  const std::string server = "http://127.0.0.1:" + std::to_string(halvane_test::closed_local_port());
  const auto ctx = context(server);
  // Both roads give this same text, naming the server's base address even where get_json was
  // handed a full URL.
  const std::string want =
      "连不上 QUARN 服务 " + server + "：服务没在跑，或地址不对（--server 指定）";
  const auto listed = quarn_client::list_tools(ctx);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message, want);
  EXPECT_TRUE(listed.error().unreachable);
  const auto got = quarn_client::get_json(ctx, server + "/api/health");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, want);
  EXPECT_TRUE(got.error().unreachable);
}

TEST(ClientGet, StatusAndBodyChecked) {
  FakeUltoGateway gw;
  // Queued replies are used up in order, one for each request, so the three calls below must keep
  // this order.
  gw.enqueue("/api/health", ScriptedReply::json(R"({"name":"Halvane"})"));
  // Unlike the MCP road, get_json refuses this status although the body is valid JSON.
  gw.enqueue("/api/health", ScriptedReply::json(R"({"result":1})", 503));
  gw.enqueue("/api/health", ScriptedReply{.body = "not json"});
  const auto ctx = context(gw.base_url());
  const std::string url = gw.base_url() + "/api/health";

  const auto ok = quarn_client::get_json(ctx, url);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(core_json::to_compact(*ok), R"({"name":"Halvane"})");
  const auto down = quarn_client::get_json(ctx, url);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().message, url + " 回 HTTP 503 Service Unavailable");
  const auto garbled = quarn_client::get_json(ctx, url);
  ASSERT_FALSE(garbled.has_value());
  EXPECT_EQ(garbled.error().message, url + " 回的不是 JSON");
}

// For an integer the trimmed text must be valid JSON, but its type is not enforced: 1.5 and true
// pass, while 007 fails for its leading zeros. For an array, text that is not a JSON array is
// split at commas, with parts trimmed and empty ones dropped, so 5 becomes ["5"]. With a string
// type, no type or no schema, the text is kept as it is, spaces included.
TEST(ClientArgs, TypedBySchema) {
  const core_json::Value integer = parse(R"({"type":"integer"})");
  const core_json::Value array = parse(R"({"type":"array"})");
  const core_json::Value string = parse(R"({"type":"string"})");
  const core_json::Value untyped = parse(R"({"description":"x"})");
  const struct {
    const core_json::Value* schema;
    const char* text;
    std::optional<std::string> want;  // compact JSON; none: the typing error
  } rows[] = {
      {&integer, "007", std::nullopt},
      {&integer, "12abc", std::nullopt},
      {&integer, "1.5", "1.5"},
      {&integer, " true ", "true"},
      {&array, "[1,2]", "[1,2]"},
      {&array, "a, b,,c", R"(["a","b","c"])"},
      {&array, "", "[]"},
      {&array, "5", R"(["5"])"},
      {&string, "42", R"("42")"},
      {&string, " 7 ", R"(" 7 ")"},
      {&untyped, "42", R"("42")"},
      {nullptr, "[1]", R"("[1]")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto got = quarn_client::typed_tool_arg(row.schema, "n", row.text);
    if (row.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(core_json::to_compact(*got), *row.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), std::string("n 要的是 integer，给的是「") + row.text + "」");
    }
  }
}

TEST(ClientArgs, RequiredNamesAreTheTextEntries) {
  // The 3 is passed over because it is not text; the names around it are kept in order.
  EXPECT_EQ(quarn_client::missing_required(parse(R"({"required":["a",3,"b"]})")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(quarn_client::missing_required(parse(R"({"required":"a"})")).empty());
  EXPECT_TRUE(quarn_client::missing_required(parse("[]")).empty());
}

}  // namespace
