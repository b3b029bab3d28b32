// POST /mcp over loopback: the JSON-RPC envelopes, notifications, batches,
// the refusals of the HTTP layer, the local flag and the cross-site guard.
// Recording branches stand in for the tools.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "server/support/mcp_fixture.hpp"
#include "server/support/raw_conn.hpp"

namespace {

using halvane_test::McpServer;
using halvane_test::recorded_calls;
namespace core_json = quarn_core::json;

// Replies are compared as exact text, so the keys stand in the order the server writes them:
// error, id, jsonrpc. The id is fixed at 1, so this fits only a request sent with id 1.
constexpr std::string_view kDeclined = R"({"error":{"code":-32601,"message":"不支持的 MCP 方法：Ping"},"id":1,"jsonrpc":"2.0"})";

// The compact result of a tools/call whose branch echoed `arguments`.
std::string echoed(std::string_view id, std::string_view pretty_arguments) {
  // The tool's answer is JSON carried inside a JSON string, so the pretty text is escaped once
  // more: a line break in it becomes \n and each quote becomes \".
  core_json::Value text{std::string(pretty_arguments)};
  // The id goes in as raw JSON text. A number is passed as 7, while a string id must bring its own
  // quotes, as "one" does in SingleReplyCap.
  return std::string(R"({"id":)") + std::string(id) +
         R"(,"jsonrpc":"2.0","result":{"content":[{"text":)" + core_json::to_compact(text) +
         R"(,"type":"text"}],"isError":false}})";
}

// The rows share one server and run in table order, so the calls recorded by the branch add up
// over the whole table and are counted once at the end. A new row that reaches the branch changes
// that count and perhaps the indexes checked after it.
TEST(McpPost, JsonRpcTable) {
  McpServer mcp;
  mcp.start();
  struct Case {
    std::string body;
    unsigned status;
    std::string reply;  // exact; empty with 202
  };
  // The id is part of the expected text, so the rows that use this must send id 7. An absent
  // params, a blank name and a name that is a number all end in this one message.
  const std::string missing_name =
      R"({"error":{"code":-32602,"message":"tools/call 缺少工具名 params.name"},"id":7,"jsonrpc":"2.0"})";
  // A request with a readable envelope gets status 200 even when the answer is an error; the
  // failure shows only in the code. 202 with an empty reply marks the rows without an id, and that
  // holds for ping and tools/call as well as for names under notifications/.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 200, R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", 202, ""},
      // An id member makes a request, null included, whatever the method's name.
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200, R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})", 200,
       R"({"error":{"code":-32601,"message":"不支持的 MCP 方法：notifications/initialized"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"Notifications/initialized"})", 200,
       R"({"error":{"code":-32601,"message":"不支持的 MCP 方法：Notifications/initialized"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"quarn_check"}})", 202, ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"Ping"})", 200, std::string(kDeclined)},
      // Ids come back as sent.
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", 200, R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", 200, R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
      // Every method here takes named parameters: an array is -32602, an unknown method -32601 first.
      {R"({"jsonrpc":"2.0","id":-4,"method":"ping","params":[1]})", 200,
       R"({"error":{"code":-32602,"message":"ping 的 params 必须是对象，收到的是 array"},"id":-4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":-4,"method":"initialize","params":["2025-06-18"]})", 200,
       R"({"error":{"code":-32602,"message":"initialize 的 params 必须是对象，收到的是 array"},"id":-4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":-4,"method":"tools/list","params":[]})", 200,
       R"({"error":{"code":-32602,"message":"tools/list 的 params 必须是对象，收到的是 array"},"id":-4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":["quarn_check"]})", 200,
       R"({"error":{"code":-32602,"message":"tools/call 的 params 必须是对象，收到的是 array"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":-4,"method":"Ping","params":[1]})", 200,
       R"({"error":{"code":-32601,"message":"不支持的 MCP 方法：Ping"},"id":-4,"jsonrpc":"2.0"})"},
      // Names are trimmed; unusable names and params are -32602 with the id.
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":" quarn_check "}})", 200, echoed("7", "{}")},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"quarn_check","arguments":null}})", 200,
       echoed("7", "{}")},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"quarn_check","arguments":{"b":[1],"a":"x"}}})",
       200, echoed("7", "{\n  \"a\": \"x\",\n  \"b\": [\n    1\n  ]\n}")},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"   "}})", 200, missing_name},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":5}})", 200, missing_name},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})", 200, missing_name},
      // A name the catalogue does not hold, and arguments the tool's schema does not take.
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"quarn_nope"}})", 200,
       R"({"error":{"code":-32602,"message":"未知的 MCP 工具：quarn_nope"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"quarn_check","arguments":{"id":5}}})", 200,
       R"({"error":{"code":-32602,"message":"quarn_check 的参数不合要求：参数 id 应为 string，收到的是 integer"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"quarn_check","arguments":[]}})", 200,
       R"({"error":{"code":-32602,"message":"quarn_check 的参数不合要求：参数 arguments 应为 object，收到的是 array"},"id":7,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    // The body is sent as written, so spacing, member order and explicit nulls in a row reach the
    // server unchanged.
    const auto r = mcp.post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    // A 202 has no body, so it must not announce a content type either; each other row must say
    // application/json.
    if (c.status == 202) {
      EXPECT_FALSE(r.header("Content-Type").has_value()) << c.body;
    } else {
      EXPECT_EQ(r.header("Content-Type"), "application/json") << c.body;
    }
  }
  // Only the three calls with an id, a name and fitting arguments reached the branch.
  ASSERT_EQ(recorded_calls().size(), 3u);
  // These two are the row with the blank-padded name and no arguments, then the row with arguments
  // null. Both must reach the branch as an empty object, so a tool need not tell absent from null.
  // The third call is covered by its echoed text, where a comes before b although b was sent
  // first.
  EXPECT_EQ(recorded_calls()[0].arguments, core_json::Value(core_json::Object{}));
  EXPECT_EQ(recorded_calls()[1].arguments, core_json::Value(core_json::Object{}));
}

// Each body here is valid JSON that does not form a request. It is answered with status 200 and
// -32600, unlike the broken JSON in ParseErrorsAndBatches, which gets 400 and -32700.
TEST(McpPost, UnreadableRequests) {
  McpServer mcp;
  mcp.start();
  // The checks run on the raw reply, not on a parsed one, so expected text must be written as it
  // looks inside a JSON string. That is why the version row spells its quotes as \".
  const std::string prefix = R"({"error":{"code":-32600,"message":"无效的 JSON-RPC 请求：)";
  struct Case {
    std::string body;
    std::string names;  // the message holds it
  };
  // Several rows send a usable id of 1 and still expect null back, since the envelope as a whole
  // was not read. The row without an id is answered too: a notification stays silent only when its
  // envelope is readable. The version is compared without trimming, so "2.0 " is refused, whereas
  // tool names are trimmed.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1})", "missing field `method`"},
      {R"({"id":1,"method":"ping"})", "missing field `jsonrpc`"},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", R"(jsonrpc 必须是 \"2.0\"，收到的是 \"1.0\")"},
      {R"({"jsonrpc":"2.0 ","id":1,"method":"ping"})", "jsonrpc 必须是"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized","params":"x"})", "params 必须是对象或数组，收到的是 string"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":5})", "params 必须是对象或数组，收到的是 integer"},
      // Never echoed: the error's id is null.
      {R"({"jsonrpc":"2.0","id":{"k":1},"method":"ping"})", "id 必须是字符串、数字或 null，收到的是 object"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", "id 必须是字符串、数字或 null，收到的是 array"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", "id 必须是字符串、数字或 null，收到的是 boolean"},
      {R"("x")", "invalid type"},
      {"5", "invalid type"},
      {"null", "invalid type"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","method":"ping"})", "duplicate field `method`"},
      {R"({"jsonrpc":2,"id":1,"method":"ping"})", "invalid type: integer `2`"},
      {R"({"jsonrpc":"2.0","id":1,"method":3})", "invalid type"},
  };
  for (const Case& c : cases) {
    const auto r = mcp.post(c.body);
    EXPECT_EQ(r.status, 200u) << c.body;
    // This stops the test at the first row with another error, since the later checks mean little
    // without the right beginning.
    ASSERT_TRUE(r.body.starts_with(prefix)) << c.body << " -> " << r.body;
    EXPECT_TRUE(r.body.ends_with(R"("},"id":null,"jsonrpc":"2.0"})")) << r.body;
    // Only part of the message is compared; the prefix and ending checks pin the code, the null id
    // and the envelope around it.
    EXPECT_NE(r.body.find(c.names), std::string::npos) << r.body;
  }
}

// A string given as protocolVersion comes back unchanged, even when it is empty or no real
// version. With params null, or a version that is not a string, the reply names 2025-03-26
// instead.
TEST(McpPost, InitializeAnswersTheAskedVersion) {
  McpServer mcp;
  mcp.start();
  // The first member is raw JSON for params and the second is the version expected in the reply.
  // Null is accepted as params here, while JsonRpcTable shows an array being refused with -32602.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"protocolVersion":""})", ""},
      {R"({"protocolVersion":"x"})", "x"},
      {R"({"protocolVersion":"2025-06-18","capabilities":{"roots":{}},"clientInfo":{"name":"c"}})",
       "2025-06-18"},
      {"null", "2025-03-26"},
      {R"({"protocolVersion":20250326})", "2025-03-26"},
  };
  for (const auto& [params, version] : cases) {
    // The params text is spliced in without quotes, so each row must hold a complete JSON value.
    const auto r = mcp.post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)" + params + "}");
    ASSERT_EQ(r.status, 200u) << params;
    // Only the opening of the long instructions text is pinned, so its later sentences can change
    // without touching this test. The capabilities before it are compared in full.
    const std::string head = R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":"你是 Halvane 工业组态与监控服务端。原则：1) 现阶段严格只读现场设备)";
    EXPECT_TRUE(r.body.starts_with(head)) << r.body;
    // The ending is compared from protocolVersion up to the last brace, which also pins the
    // server's name and version. A change of that version must be made here too.
    EXPECT_TRUE(r.body.ends_with(R"(","protocolVersion":")" + version +
                                 R"(","serverInfo":{"name":"halvane","version":"0.2.0"}}})"))
        << params << " -> " << r.body;
  }
}

// One server serves the whole test. The first two parts must leave the record of tool calls empty,
// because the last part counts exactly three calls from zero.
TEST(McpPost, ParseErrorsAndBatches) {
  McpServer mcp;
  mcp.start();
  // The two ping strings are complete replies, while invalid stops inside the message. The table
  // below can therefore compare by beginnings only.
  const std::string ping1 = R"({"id":1,"jsonrpc":"2.0","result":{}})";
  const std::string ping2 = R"({"id":2,"jsonrpc":"2.0","result":{}})";
  const std::string invalid = R"({"error":{"code":-32600,"message":"无效的 JSON-RPC 请求：)";
  // The third body holds a complete first element but the array never closes. The text is refused
  // as a whole, so the reply is one error object with a null id and not an array.
  for (const std::string body :
       {R"({"jsonrpc":"2.0","id":1,)", "{]", R"([{"id":1,"method":"tools/call","params":{"name":"quarn_check"}},)"}) {
    const auto r = mcp.post(body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << body;
    const std::string head =
        R"({"error":{"code":-32700,"message":"Failed to parse the request body as JSON: )";
    EXPECT_TRUE(r.body.starts_with(head)) << r.body;
    EXPECT_NE(r.body.find(" at line 1 column "), std::string::npos) << r.body;
    EXPECT_TRUE(r.body.ends_with(R"("},"id":null,"jsonrpc":"2.0"})")) << r.body;
  }

  struct Case {
    std::string body;
    unsigned status;
    std::vector<std::string> replies;  // beginnings of the elements; none for a single reply
    std::string single;
  };
  // A notification leaves no gap in the reply: three elements with one notification give two
  // replies. If none of the elements wants a reply the status is 202 with no body. An empty array
  // is itself an invalid request and gets a single object, while a bad element inside a batch gets
  // an error in its own place and its neighbours are still answered.
  const Case cases[] = {
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 200, {ping1}, ""},
      {R"([ {"jsonrpc":"2.0","id":1,"method":"ping"} , {"jsonrpc":"2.0","method":"notifications/initialized"}, {"jsonrpc":"2.0","id":2,"method":"ping"} ])",
       200, {ping1, ping2}, ""},
      {R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","method":"tools/call","params":{"name":"quarn_check"}}])",
       202, {}, ""},
      {"[]", 200, {}, invalid},
      {R"([1,{"jsonrpc":"2.0","id":2,"method":"ping"}])", 200, {invalid, ping2}, ""},
      {R"([["2.0",1,"ping"]])", 200, {invalid}, ""},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping","method":"x"},{"jsonrpc":"2.0","id":2,"method":"ping"}])", 200, {invalid, ping2},
       ""},
  };
  for (const Case& c : cases) {
    const auto r = mcp.post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == 202) {
      EXPECT_EQ(r.body, "") << c.body;
      continue;
    }
    // A filled single means the reply is one object, so it is checked as text before the code
    // below asks for an array.
    if (!c.single.empty()) {
      EXPECT_TRUE(r.body.starts_with(c.single)) << c.body << " -> " << r.body;
      continue;
    }
    const auto parsed = core_json::parse(r.body);
    ASSERT_TRUE(parsed && parsed->is_array()) << r.body;
    // The sizes must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(parsed->as_array().size(), c.replies.size()) << r.body;
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      EXPECT_TRUE(core_json::to_compact(parsed->as_array()[i]).starts_with(c.replies[i]))
          << c.body << " -> " << r.body;
    }
  }
  // The table matched only the common beginning of the error. These two requests check that the
  // reason for the bad element is named as well.
  EXPECT_NE(mcp.post(R"([{"jsonrpc":"2.0","id":1,"method":"ping","method":"x"}])").body.find("duplicate field `method`"),
            std::string::npos);
  EXPECT_NE(mcp.post(R"([["2.0",1,"ping"]])").body.find("invalid type: sequence"), std::string::npos);
  // No parse error, no notification and no unreadable element ran a tool.
  EXPECT_TRUE(recorded_calls().empty());

  // Calls of one batch run one after another, in array order.
  const auto r = mcp.post(
      R"([{"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"quarn_check","arguments":{"n":1}}},)"
      R"({"jsonrpc":"2.0","id":"b","method":"tools/call","params":{"name":"quarn_reference"}},)"
      R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"quarn_check","arguments":{"n":3}}}])");
  ASSERT_EQ(r.status, 200u);
  const auto replies = core_json::parse(r.body);
  ASSERT_TRUE(replies && replies->is_array());
  ASSERT_EQ(replies->as_array().size(), 3u);
  // Replies keep the order of the requests, so the last one carries the last id.
  EXPECT_EQ(replies->as_array()[2].as_object().find("id")->as_string(), "c");
  ASSERT_EQ(recorded_calls().size(), 3u);
  const char* order[] = {"quarn_check", "quarn_reference", "quarn_check"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(recorded_calls()[i].name, order[i]);
    // The middle call sent no arguments and must arrive with an empty object. The others carry n
    // equal to their place in the batch: index 0 gives 1 and index 2 gives 3.
    EXPECT_EQ(recorded_calls()[i].arguments,
              i == 1 ? core_json::Value(core_json::Object{}) : core_json::Value(core_json::Object{{"n", i + 1}}));
  }
}

TEST(McpPost, HttpRefusals) {
  McpServer mcp;
  mcp.start();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // A parameter after the media type and a type with the +json suffix are both accepted as JSON.
  for (const std::string type : {"application/json; charset=utf-8", "application/x+json"}) {
    const auto r = mcp.post(ping, {{"Content-Type", type}});
    EXPECT_EQ(r.status, 200u) << type;
  }
  const auto plain = mcp.post(ping, {{"Content-Type", "text/plain"}});
  EXPECT_EQ(plain.status, 415u);
  // Refusals of the HTTP layer are plain sentences, not JSON-RPC errors, since no request has been
  // read yet.
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");

  // Three million blanks are not valid JSON either. Getting 413 and not the 400 of a parse error
  // shows that the size is checked first.
  const auto big = mcp.post(std::string(3'000'000, ' '));
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");

  {
    // The body ends before its announced length: the peer closes its side.
    halvane_test::RawConn conn(mcp.port());
    // The header announces 100 bytes but only the 7 bytes of {"id":1 follow.
    conn.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(mcp.port()) +
              "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"id\":1");
    // Closing just the sending side tells the server that the other 93 bytes will not come, while
    // the reply can still be read. With the side left open the server would have reason to keep
    // waiting.
    conn.shut_write();
    const auto got = conn.read_until_close(std::chrono::seconds(5));
    EXPECT_EQ(halvane_test::first_status(got.bytes), 400u) << got.bytes;
    // Only the beginning is compared; it is the same as for the oversized body, but the cause
    // after the colon differs.
    EXPECT_TRUE(halvane_test::first_body(got.bytes).starts_with("Failed to buffer the request body: "))
        << got.bytes;
  }

  halvane_test::TestClient client(mcp.port());
  const auto put = client.request("PUT", "/mcp", {{"Content-Type", "application/json"}}, ping);
  EXPECT_EQ(put.status, 405u);
  EXPECT_EQ(put.header("Allow"), "GET, HEAD, POST");
  EXPECT_TRUE(recorded_calls().empty());
}

TEST(McpPost, LocalFlagFromPeerAndHost) {
  // The name given here is the Host of the last row. That row must be answered with 200 and still
  // not count as local.
  McpServer mcp("evil.example");
  mcp.start();
  const std::string port = std::to_string(mcp.port());
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, true},
      {"evil.example", false},
  };
  for (const auto& [host, local] : cases) {
    // The rows share one server, so the list is emptied to make entry 0 the call of this row.
    recorded_calls().clear();
    const auto r = mcp.post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"quarn_check"}})",
                            {{"Host", host}});
    ASSERT_EQ(r.status, 200u) << host << " " << r.body;
    ASSERT_EQ(recorded_calls().size(), 1u) << host;
    // The client connects over loopback in each row, so the false in the last row can come only
    // from the Host header. A loopback peer alone is not enough for the flag.
    EXPECT_EQ(recorded_calls()[0].local, local) << host;
  }
}

TEST(McpPost, CrossSiteRequestsRunNothing) {
  McpServer mcp;
  mcp.start();
  // This call would run if it got through, as the second half shows by sending the same text with
  // another Origin. An empty record after the first post therefore means that the guard stopped
  // it.
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"quarn_check"}})";
  const auto refused = mcp.post(call, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.header("Content-Type"), "application/json");
  // The refusal is a bare error object without id or jsonrpc: the guard answers in place of the
  // JSON-RPC layer.
  EXPECT_EQ(refused.body, R"({"error":"跨站请求被拒绝：http://evil.example"})");
  EXPECT_TRUE(recorded_calls().empty());

  // The matching Origin names scheme, host and port of this server, so the port has to be taken
  // from the running one.
  const auto same = mcp.post(call, {{"Origin", "http://127.0.0.1:" + std::to_string(mcp.port())}});
  EXPECT_EQ(same.status, 200u);
  EXPECT_EQ(recorded_calls().size(), 1u);
}

}  // namespace

namespace {

// The batch bounds with small limits: the element count is refused whole and
// before any work; the reply cap answers the element that did not fit and all
// after it with an error, running none of those after it.
TEST(McpPost, BatchBounds) {
  // The padding is echoed back and sets the size of a reply. With a one-digit id and 100 padding
  // bytes a reply is 208 bytes, so two take 416 and three take 624.
  const std::string pad(100, 'x');
  auto call = [&](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"quarn_check","arguments":{"p":")" + pad +
           R"("}}})";
  };
  // Without an id this call gets no reply, but it still takes a place in the count and would be
  // recorded if it ran.
  const std::string note =
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"quarn_check","arguments":{"p":"n"}}})";
  struct Case {
    std::string what;
    // The first number is the most elements a batch may hold, the second the reply cap in bytes.
    // The value 1 << 20 keeps the cap out of play in the rows about the count.
    halvane::mcp_api::BatchLimits limits;
    std::string body;
    std::vector<std::int64_t> codes;  // per reply in order; 0 for a result
    std::size_t ran;                  // calls that reached the tool
    std::string message;              // held by the first error's message
  };
  // In the row past the reply cap, calls 1 and 2 fit into 450 bytes. Call 3 runs before its size
  // is known, so it counts as run but answers -32000. The notification and call 5 are then not
  // run, which gives 3 runs, and four codes for five elements because the notification has no
  // reply.
  const Case cases[] = {
      {"at the count", {3, 1 << 20}, "[" + call(1) + "," + call(2) + "," + call(3) + "]", {0, 0, 0}, 3,
       ""},
      {"past the count", {3, 1 << 20},
       "[" + call(1) + "," + call(2) + "," + call(3) + "," + call(4) + "]", {-32600}, 0,
       "一个批量最多 3 个请求"},
      {"notifications count too", {2, 1 << 20}, "[" + call(1) + "," + note + "," + note + "]",
       {-32600}, 0, "一个批量最多 2 个请求"},
      // Each reply is about 200 bytes: two fit in 450, the third does not.
      {"past the reply cap", {10, 450},
       "[" + call(1) + "," + call(2) + "," + call(3) + "," + note + "," + call(5) + "]",
       {0, 0, -32000, -32000}, 3, "此请求已执行"},
      {"the first reply alone too large", {10, 100}, "[" + call(1) + "," + call(2) + "]",
       {-32000, -32000}, 1, "此请求已执行"},
  };
  for (const Case& c : cases) {
    McpServer mcp;
    // Limits belong to a server, so each row gets its own and sets them before start(). The count
    // of calls below is likewise meant for this row alone.
    mcp.limits = c.limits;
    mcp.start();
    const auto r = mcp.post(c.body);
    ASSERT_EQ(r.status, 200u) << c.what;
    EXPECT_EQ(recorded_calls().size(), c.ran) << c.what;
    auto parsed = core_json::parse(r.body);
    ASSERT_TRUE(parsed) << c.what << ": " << r.body;
    // A batch refused whole answers with one object and not an array. Wrapping it as a list of one
    // lets both forms go through the same loop. The value may be moved out here, so parsed must
    // not be read afterwards.
    const core_json::Array replies =
        parsed->is_array() ? parsed->as_array() : core_json::Array{std::move(*parsed)};
    ASSERT_EQ(replies.size(), c.codes.size()) << c.what << ": " << r.body;
    bool first_error = true;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      const core_json::Object& reply = replies[i].as_object();
      const core_json::Value* error = reply.find("error");
      if (c.codes[i] == 0) {
        EXPECT_EQ(error, nullptr) << c.what << " #" << i;
        continue;
      }
      ASSERT_NE(error, nullptr) << c.what << " #" << i;
      EXPECT_EQ(*error->as_object().find("code"), core_json::Value(c.codes[i])) << c.what << " #" << i;
      // Only the first error is compared with the row's message. Past the cap, the later errors
      // say that the request was not run, which is another text.
      if (first_error)
        EXPECT_NE(error->as_object().find("message")->as_string().find(c.message), std::string::npos)
            << c.what << ": " << r.body;
      first_error = false;
    }
    // Past the cap the reply stays near it: its own pieces only, then short errors.
    if (c.codes.size() > 1) {
      // The allowance is 160 bytes for each reply on top of the cap: 450 + 4 * 160 = 1090 bytes
      // for the row with four replies. A server that went on adding full results would exceed it
      // once enough calls followed.
      EXPECT_LE(r.body.size(), c.limits.max_reply_bytes + c.codes.size() * 160) << c.what;
    }
  }
}

// A single reply is held to the same cap as a batch: past it the request was
// run but answers -32000 with its id; at the cap it is answered.
TEST(McpPost, SingleReplyCap) {
  const std::string call =
      R"({"jsonrpc":"2.0","id":"one","method":"tools/call","params":{"name":"quarn_check","arguments":{"p":"x"}}})";
  // The echoed arguments make a reply of this many bytes.
  const std::size_t reply_bytes = echoed(R"("one")", "{\n  \"p\": \"x\"\n}").size();
  const struct {
    std::size_t cap;
    bool answered;
  } rows[] = {{reply_bytes, true}, {reply_bytes - 1, false}};
  for (const auto& row : rows) {
    McpServer mcp;
    mcp.limits = {10, row.cap};
    mcp.start();
    const auto r = mcp.post(call);
    ASSERT_EQ(r.status, 200u) << row.cap;
    // The call runs in both rows, since the size of its reply is known only afterwards. A client
    // that gets -32000 here must not assume that nothing happened.
    EXPECT_EQ(recorded_calls().size(), 1u) << row.cap;
    if (row.answered) {
      EXPECT_EQ(r.body, echoed(R"("one")", "{\n  \"p\": \"x\"\n}")) << row.cap;
      continue;
    }
    // The error names the cap and keeps the string id. It is not held to the cap itself: with a
    // cap of 112 this text takes 136 bytes.
    EXPECT_EQ(r.body, R"({"error":{"code":-32000,"message":"回复超过 )" + std::to_string(row.cap) +
                          R"( 字节上限：此请求已执行，结果未能返回"},"id":"one","jsonrpc":"2.0"})");
  }
}

// Replies past the cap keep their ids and say they were not run.
TEST(McpPost, CappedRepliesKeepTheirIds) {
  McpServer mcp;
  // The cap of 120 bytes is too small for the tool list but would hold a ping reply. The second
  // error therefore comes from the first reply going past the cap, not from the size of its own.
  mcp.limits = {10, 120};
  mcp.start();
  const auto r = mcp.post(
      R"([{"jsonrpc":"2.0","id":"a","method":"tools/list"},{"jsonrpc":"2.0","id":"b","method":"ping"}])");
  const auto parsed = core_json::parse(r.body);
  ASSERT_TRUE(parsed && parsed->is_array()) << r.body;
  ASSERT_EQ(parsed->as_array().size(), 2u) << r.body;
  const char* ids[] = {"a", "b"};
  // The first request was run and lost its result, the second was not started. The wording matters
  // to a client deciding whether to send a request again.
  const char* said[] = {"此请求已执行", "此请求未执行"};
  for (std::size_t i = 0; i < 2; ++i) {
    const core_json::Object& reply = parsed->as_array()[i].as_object();
    EXPECT_EQ(reply.find("id")->as_string(), ids[i]);
    EXPECT_NE(reply.find("error")->as_object().find("message")->as_string().find(said[i]),
              std::string::npos)
        << r.body;
  }
}

}  // namespace
